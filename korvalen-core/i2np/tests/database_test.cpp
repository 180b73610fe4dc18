/*
 * Exercises the network-database codecs by building messages, parsing them back and then damaging
 * them byte by byte to pin down what is refused and which log line explains it. Store tests share
 * a fixture that makes a signed, gzipped router info and a signed lease set. Lookup and search
 * reply tests need no keys and work on repeated-byte hashes. Expected sizes and offsets are
 * written as plain numbers, so they fix the wire layout independently of the builders.
 */
#include <gtest/gtest.h>

#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/database/search_reply.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/i2np/tests/gzip_runtime.hpp"
#include "korvalen-core/primitives/router_info_builder.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::i2np::database {
namespace {

using korvalen_base::log::CaptureLogs;
using testing::GzipRuntime;
using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> hash_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> h;
  h.fill(fill);
  return h;
}

// Members initialize in declaration order and depend on it: the keys come first, the router info
// is built from them, and the compressed bytes are made from the router info. GoogleTest
// constructs a new fixture for each test, so the keys differ between tests.
struct Fixture : ::testing::Test {
  crypto::StaticPrivateKey static_key = crypto::StaticPrivateKey::random();
  crypto::SigningPrivateKey signing_key = crypto::SigningPrivateKey::random();
  primitives::RouterInfo info = primitives::RouterInfoBuilder()
                                    .with_ntcp2(primitives::RouterAddress::new_unpublished_ntcp2(static_key, 1))
                                    .build<GzipRuntime>(static_key, signing_key);
  Bytes compressed = *GzipRuntime::gzip_compress(info.serialize(signing_key));

  // Signs with the same key whose public half forms the destination, so the lease set is
  // consistent with its own identity. It holds one lease, which is what the round trip counts.
  Bytes lease_set_bytes() const {
    const auto destination = primitives::Destination::from_verifying_key(signing_key.public_key());
    primitives::LeaseSet2 lease_set{
        primitives::LeaseSet2Header{destination, 1'700'000'000, 600, false, std::nullopt},
        {crypto::StaticPublicKey(hash_of(7))},
        {primitives::Lease{primitives::RouterId::from(hash_of(1)), primitives::TunnelId(5),
                           std::chrono::seconds(1'700'000'100)}}};
    return primitives::LeaseSet2::serialize(lease_set, signing_key);
  }
};

TEST_F(Fixture, StoreRoundTrips) {
  const auto key = hash_of(9);
  // Covers the three reply forms: none, straight to a router, and through a tunnel.
  const std::vector<ReplyType> replies = {
      ReplyType{}, ReplyType{ReplyType::Router{77, primitives::RouterId::from(hash_of(2))}},
      ReplyType{ReplyType::Tunnel{78, primitives::TunnelId(3), primitives::RouterId::from(hash_of(4))}}};
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.debug());
    for (const bool router_info : {true, false}) {
      auto kind = router_info ? DatabaseStoreKind{DatabaseStoreKind::RouterInfo{compressed}}
                              : DatabaseStoreKind{DatabaseStoreKind::LeaseSet2{lease_set_bytes()}};
      auto bytes = DatabaseStoreBuilder(key, kind).with_reply_type(reply).build();
      ASSERT_TRUE(bytes);
      // Without a reply the header is 32 key bytes + 1 type byte + 4 token bytes = 37. Both forms
      // that ask for a reply add a 4-byte tunnel field and a 32-byte hash, giving 73.
      const std::size_t header = std::holds_alternative<ReplyType::None>(reply.value) ? 37 : 73;
      // A router info carries a two-byte length before its gzip data; a lease set follows the
      // header directly, with no length of its own.
      EXPECT_EQ(bytes->size(), header + (router_info ? 2 + compressed.size() : lease_set_bytes().size()));
      if (router_info) bytes->push_back(0xee);  // ignored after the compressed router info
      const auto store = DatabaseStore::parse<GzipRuntime>(*bytes);
      ASSERT_TRUE(store);
      EXPECT_EQ(store->key, key);
      EXPECT_EQ(store->reply, reply);
      if (router_info) {
        EXPECT_EQ(std::get<primitives::RouterInfo>(store->payload.value).identity, info.identity);
        // The raw payload is the gzip data as sent, without the length prefix and without the 0xee
        // appended above.
        const auto raw = DatabaseStore::extract_raw_payload(*bytes, true);
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), compressed.begin(), compressed.end()));
        EXPECT_EQ(store->payload.to_string(), "DatabaseStorePayload::RouterInfo (" + info.identity.id().to_string() + ")");
      } else {
        EXPECT_EQ(std::get<primitives::LeaseSet2>(store->payload.value).leases.size(), 1u);
      }
    }
  }
}

TEST_F(Fixture, StoreRefusals) {
  const auto key = hash_of(9);
  const auto good = *DatabaseStoreBuilder(key, DatabaseStoreKind{DatabaseStoreKind::RouterInfo{compressed}}).build();
  struct Case {
    const char* name;
    std::uint8_t type;
    bool accepted;
    const char* message;
  };
  // Type bytes fall into three groups: accepted, refused with a log line, and refused silently. A
  // null message means that nothing at all may be logged, which also holds for the accepted ones.
  const std::vector<Case> types = {
      {"0", 0, true, nullptr},       {"2", 2, true, nullptr},
      {"0x10", 0x10, true, nullptr}, {"1", 1, false, "support for store kind not implemented"},
      {"5", 5, false, "support for store kind not implemented"},
      {"7", 7, false, "support for store kind not implemented"},
      {"9", 9, false, nullptr},      {"15", 15, false, nullptr},
  };
  for (const auto& c : types) {
    SCOPED_TRACE(c.name);
    auto bytes = good;
    // Offset 32 is the type byte right after the key. The body stays the same valid router info,
    // so the outcome depends on this byte alone.
    bytes[32] = c.type;
    CaptureLogs logs;
    EXPECT_EQ(DatabaseStore::parse<GzipRuntime>(bytes).has_value(), c.accepted);
    if (c.message) {
      EXPECT_TRUE(logs.contains(c.message));
    }
    if (!c.message) {
      EXPECT_TRUE(logs.events().empty());
    }
  }
  // One byte short of the 37-byte header.
  EXPECT_FALSE(DatabaseStore::parse<GzipRuntime>(std::span(good).first(36)));
  // Keeps key and type, then sets the reply token to 1, which makes the parser expect the tunnel
  // and hash fields. 72 bytes is one short of the 73 that this header needs.
  Bytes with_token(good.begin(), good.begin() + 33);
  with_token.insert(with_token.end(), {0, 0, 0, 1});
  with_token.resize(72);
  EXPECT_FALSE(DatabaseStore::parse<GzipRuntime>(with_token));
  // Length beyond the bytes that follow.
  EXPECT_FALSE(DatabaseStore::parse<GzipRuntime>(std::span(good).first(good.size() - 1)));

  // Not gzip, and gzip of garbage.
  auto not_gzip = good;
  // The gzip data starts at 37 + 2 = 39, so offset 40 is the second byte of the gzip magic number.
  not_gzip[40] ^= 0xff;
  CaptureLogs logs;
  EXPECT_FALSE(DatabaseStore::parse<GzipRuntime>(not_gzip));
  EXPECT_TRUE(logs.contains("failed to decompress gzip"));
  // Decompression succeeds here, so the failure moves on to the router info parser and shows up
  // under a different message.
  const auto garbage = *GzipRuntime::gzip_compress(Bytes(500, 1));
  logs.clear();
  EXPECT_FALSE(DatabaseStore::parse<GzipRuntime>(
      *DatabaseStoreBuilder(key, DatabaseStoreKind{DatabaseStoreKind::RouterInfo{garbage}}).build()));
  EXPECT_TRUE(logs.contains("failed to parse gzipped router info"));

  // A gzip bomb is cut off at the inflate limit.
  const auto bomb = *GzipRuntime::gzip_compress(Bytes(kMaxInflatedRouterInfoLen + 1, 0));
  logs.clear();
  EXPECT_FALSE(DatabaseStore::parse<GzipRuntime>(
      *DatabaseStoreBuilder(key, DatabaseStoreKind{DatabaseStoreKind::RouterInfo{bomb}}).build()));
  EXPECT_TRUE(logs.contains("failed to decompress gzip"));

  // 65,536 is one more than the two-byte length field can express, so the builder has to refuse
  // instead of wrapping to 0.
  EXPECT_FALSE(DatabaseStoreBuilder(key, DatabaseStoreKind{DatabaseStoreKind::RouterInfo{Bytes(65'536)}}).build());
}

// Writes a lookup by hand: 64 fixed bytes, flags, an optional reply tunnel id, a big-endian count
// and the hashes. The count is independent of the number of hashes written, so that a test can
// make them disagree. A nonzero fill makes the hashes identical; zero makes them distinct.
Bytes lookup_bytes(std::uint8_t flags, std::uint16_t count, std::size_t hashes, std::uint8_t fill = 0) {
  Bytes out(64, 0x01);
  out.push_back(flags);
  // Bit 0 of the flags announces a four-byte tunnel id before the count; leaving it out would
  // shift the fields that follow.
  if (flags & 1) out.insert(out.end(), {0, 0, 0, 0});
  out.push_back(static_cast<std::uint8_t>(count >> 8));
  out.push_back(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < hashes; ++i) {
    auto h = hash_of(fill);
    // Two index bytes are needed because one would repeat after 256 hashes, and duplicates
    // collapse in the parsed set. Index 258 gives 1, 2.
    if (!fill) {
      h[0] = static_cast<std::uint8_t>(i >> 8);
      h[1] = static_cast<std::uint8_t>(i);
    }
    out.insert(out.end(), h.begin(), h.end());
  }
  return out;
}

TEST(DatabaseLookup, ParseCases) {
  struct Case {
    const char* name;
    Bytes input;
    std::optional<std::size_t> ignored;
    const char* message;
  };
  // An empty optional means that parsing must fail. The 513 case has no hashes behind its count,
  // so its message shows that the limit is checked before the list is read. The cut case has 66
  // bytes, one short of the smallest lookup.
  const std::vector<Case> cases = {
      {"512", lookup_bytes(0, 512, 512), 512, nullptr},
      {"513", lookup_bytes(0, 513, 0), std::nullopt, "too many routers to ignore"},
      {"count 2 one hash", lookup_bytes(0, 2, 1), std::nullopt, "failed to parse router ignore list"},
      {"duplicates collapse", lookup_bytes(0, 2, 2, 5), 1, nullptr},
      {"encryption", lookup_bytes(0x02, 0, 0), std::nullopt, "database lookup encryption not supported"},
      {"ecies", lookup_bytes(0x10, 0, 0), std::nullopt, "database lookup encryption not supported"},
      {"high bits ignored", lookup_bytes(0xe0, 0, 0), 0, nullptr},
      {"tunnel reply id 0", lookup_bytes(0x01, 0, 0), 0, nullptr},
      {"cut", Bytes(66, 0), std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogs logs;
    const auto lookup = DatabaseLookup::parse(c.input);
    ASSERT_EQ(lookup.has_value(), c.ignored.has_value());
    if (lookup) {
      EXPECT_EQ(lookup->ignore.size(), *c.ignored);
    }
    if (c.message) {
      EXPECT_TRUE(logs.contains(c.message));
    }
  }
}

TEST(DatabaseLookup, BuildRoundTrip) {
  const auto key = hash_of(3);
  const auto gateway = primitives::RouterId::from(hash_of(4));
  struct Case {
    LookupType type;
    LookupReplyType reply;
    std::uint8_t flags;
  };
  // The flags combine the reply form in bit 0 with the lookup type in bits 2 and 3: lease set
  // 0x04, router 0x08, exploration 0x0c. An exploration answered through a tunnel is thus 0x0c |
  // 0x01 = 0x0d.
  const std::vector<Case> cases = {
      {LookupType::Exploration, LookupReplyType{LookupReplyType::Tunnel{primitives::TunnelId(8), gateway}}, 0x0d},
      {LookupType::LeaseSet, LookupReplyType{LookupReplyType::Router{gateway}}, 0x04},
      {LookupType::Router, LookupReplyType{LookupReplyType::Tunnel{primitives::TunnelId(9), gateway}}, 0x09},
  };
  for (const auto& c : cases) {
    const auto bytes = DatabaseLookupBuilder(key, c.type).with_reply_type(c.reply).build();
    EXPECT_EQ(bytes[64], c.flags);
    // 64 bytes + flags + a two-byte count make 67; the reply tunnel id adds 4.
    EXPECT_EQ(bytes.size(), (c.flags & 1) ? 71u : 67u);
    const auto parsed = DatabaseLookup::parse(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->key, key);
    EXPECT_EQ(parsed->lookup, c.type);
    EXPECT_EQ(parsed->reply, c.reply);
    EXPECT_TRUE(parsed->ignore.empty());
  }
}

TEST(DatabaseSearchReply, Codec) {
  DatabaseSearchReply reply{hash_of(1), {primitives::RouterId::from(hash_of(2)), primitives::RouterId::from(hash_of(3))},
                            hash_of(4)};
  const auto bytes = DatabaseSearchReply::serialize(reply);
  ASSERT_TRUE(bytes);
  // Key, one count byte and the trailing hash make 65 bytes, and the two routers add 32 each.
  EXPECT_EQ(bytes->size(), 65u + 64u);
  EXPECT_EQ(DatabaseSearchReply::parse(*bytes), reply);

  const auto empty = DatabaseSearchReply::serialize(DatabaseSearchReply{hash_of(1), {}, hash_of(4)});
  EXPECT_EQ(empty->size(), 65u);
  EXPECT_TRUE(DatabaseSearchReply::parse(*empty));

  // The count claims three hashes, and cutting at 33 + 64 leaves two. Without the cut the trailing
  // hash would be taken as the third router, and the list itself would parse.
  auto short_list = *bytes;
  short_list[32] = 3;
  CaptureLogs logs;
  EXPECT_FALSE(DatabaseSearchReply::parse(std::span(short_list).first(33 + 64)));
  EXPECT_TRUE(logs.contains("failed to parse search reply hash list"));
  EXPECT_FALSE(DatabaseSearchReply::parse(std::span(*bytes).first(bytes->size() - 1)));

  // The count is a single byte, so 255 routers is the most it can express.
  DatabaseSearchReply too_many{hash_of(1), std::vector<primitives::RouterId>(256, reply.routers[0]), hash_of(4)};
  EXPECT_FALSE(DatabaseSearchReply::serialize(too_many));
}

}  // namespace
}  // namespace korvalen_core::i2np::database
