/*
 * Tests parsing of signed lease sets and of the destinations they start with. For valid data,
 * LeaseSet2::serialize feeds LeaseSet2::parse; for odd or broken data, a test takes a RawLeaseSet
 * from raw(), changes fields, and has sign() write and sign the bytes. Because signing comes after
 * the change, a refusal is due to the changed field and not to a stale signature. Captured log
 * messages then tell which check refused the input.
 */
#include "korvalen-core/primitives/lease_set.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/tests/structure_fixtures.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::primitives {
namespace {

using korvalen_base::log::CaptureLogs;
// Seconds since the Unix epoch, used both as the publishing time and as the current time given to
// the parser. It fits in 32 bits, which the narrowing into published relies on.
constexpr std::uint64_t kNow = 1'700'000'000;

// Fills the whole router hash with one byte, so leases with different fill values have different
// router ids.
Lease lease(std::uint8_t fill, std::uint32_t tunnel, std::uint32_t end) {
  std::array<std::uint8_t, 32> hash;
  hash.fill(fill);
  return Lease{RouterId::from(hash), TunnelId(tunnel), std::chrono::seconds(end)};
}

// A lease set written field by field, so that flags, offline blocks, keys and counts can be
// anything the test wants.
struct RawLeaseSet {
  // The fields are initialised by position in raw(), so their order here must match the list
  // there.
  Destination destination;
  std::uint32_t published = kNow;
  std::uint16_t lifetime = 600;
  std::uint16_t flags = 0;
  std::vector<std::uint8_t> offline_block;
  std::vector<std::uint8_t> keys;  // count byte included
  std::vector<Lease> leases;
  // When empty, sign() writes the real number of leases; a value lets the count byte disagree with
  // the list.
  std::optional<std::uint8_t> lease_count;

  // Writes the fields in wire order and signs them with the given key, which need not be the
  // destination's own.
  std::vector<std::uint8_t> sign(const crypto::SigningPrivateKey& key) const {
    // The leading 3 is covered by the signature but is not part of the lease set as sent, so it is
    // erased after signing. Dropping it before key.sign would make the parser see an invalid
    // signature.
    std::vector<std::uint8_t> out{3};
    wire::put_bytes(out, destination.serialized_bytes());
    wire::put_be32(out, published);
    wire::put_be16(out, lifetime);
    wire::put_be16(out, flags);
    wire::put_bytes(out, offline_block);
    // An empty options mapping: two size bytes of zero and no entries.
    wire::put_be16(out, 0);
    wire::put_bytes(out, keys);
    out.push_back(lease_count.value_or(static_cast<std::uint8_t>(leases.size())));
    for (const auto& l : leases) l.serialize_into(out);
    wire::put_bytes(out, key.sign(out));
    out.erase(out.begin());
    return out;
  }
};

// One key entry: type 4, a length, then that many filler bytes. The length field and the data
// agree for other values of len too, so 33 tests the key size and not a truncated entry.
std::vector<std::uint8_t> x25519_entry(std::uint16_t len = 32) {
  std::vector<std::uint8_t> out;
  wire::put_be16(out, 4);
  wire::put_be16(out, len);
  out.resize(out.size() + len, 0x11);
  return out;
}

// Builds the block by which the destination key vouches for a transient key: 4 bytes of expiry, 2
// of key type, the 32-byte public key, then a signature over those 38 bytes. The signature thus
// starts at offset 38.
std::vector<std::uint8_t> offline_block(const crypto::SigningPrivateKey& destination_key,
                                        const crypto::SigningPrivateKey& transient, std::uint32_t expires) {
  std::vector<std::uint8_t> out;
  wire::put_be32(out, expires);
  wire::put_be16(out, 7);
  wire::put_bytes(out, transient.public_key().as_bytes());
  wire::put_bytes(out, destination_key.sign(out));
  return out;
}

struct LeaseSetTest : ::testing::Test {
  crypto::SigningPrivateKey key = crypto::SigningPrivateKey::random();
  // Must stay declared after key: members are initialised in declaration order, and this one reads
  // key.
  Destination destination = Destination::from_verifying_key(key.public_key());

  // A valid baseline with one X25519 key and one lease; tests change a single aspect of it and
  // sign it afterwards.
  RawLeaseSet raw() const {
    std::vector<std::uint8_t> keys{1};
    wire::put_bytes(keys, x25519_entry());
    return RawLeaseSet{destination, kNow, 600, 0, {}, keys, {lease(1, 10, kNow + 100)}, std::nullopt};
  }
};

TEST_F(LeaseSetTest, SerializeParseRoundTrip) {
  const std::vector<Lease> leases = {lease(1, 10, kNow + 300), lease(2, 20, kNow + 100), lease(3, 30, kNow + 900)};
  std::array<std::uint8_t, 32> key_bytes;
  key_bytes.fill(0x42);
  LeaseSet2 lease_set{LeaseSet2Header{destination, kNow, 600, false, std::nullopt},
                      {crypto::StaticPublicKey(key_bytes)}, leases};
  auto bytes = LeaseSet2::serialize(lease_set, key);
  // A byte after the signature must come back in rest and must not disturb the signature check.
  bytes.push_back(0xee);

  const auto parsed = LeaseSet2::parse(bytes, kNow);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->rest.size(), 1u);
  const auto& value = parsed->value;
  EXPECT_EQ(value.header.destination, destination);
  EXPECT_EQ(value.header.destination.id(), destination.id());
  EXPECT_EQ(value.header.published, kNow);
  EXPECT_EQ(value.header.expires, kNow + 600);
  EXPECT_FALSE(value.header.is_unpublished);
  EXPECT_FALSE(value.header.offline_signature);
  EXPECT_EQ(value.public_keys, lease_set.public_keys);
  EXPECT_EQ(value.leases, leases);
  // The leases end 300, 100 and 900 seconds after kNow; the result is the latest of these, even
  // though the header expires at kNow + 600.
  EXPECT_EQ(value.expires(), kNow + 900);

  // One changed byte of a lease's tunnel id breaks the signature.
  auto tampered = bytes;
  // Destination 391, then 8 for published, lifetime and flags, 2 for empty options, 1 key count,
  // 36 for the key entry and 1 lease count: the first lease starts at 439. Its router hash takes
  // 32 bytes, so + 33 is the second byte of the tunnel id.
  const std::size_t first_lease = 391 + 8 + 2 + 1 + 36 + 1;
  tampered[first_lease + 33] ^= 1;
  CaptureLogs logs;
  EXPECT_FALSE(LeaseSet2::parse(tampered, kNow));
  EXPECT_TRUE(logs.contains("invalid signature for lease set"));
}

TEST_F(LeaseSetTest, KeysLeasesAndFlags) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> keys;
    std::size_t lease_count;
    std::uint16_t flags;
    bool accepted;
    const char* message;
  };
  // Count 2, then type 0 with length 0x0100, which is 256 and matches the filler added next. The
  // parser has to step over this entry by its length to reach the X25519 key behind it.
  std::vector<std::uint8_t> elgamal_then_x25519{2, 0, 0, 1, 0};
  elgamal_then_x25519.resize(elgamal_then_x25519.size() + 256, 0x22);
  wire::put_bytes(elgamal_then_x25519, x25519_entry());
  std::vector<std::uint8_t> only_elgamal{1, 0, 0, 1, 0};
  only_elgamal.resize(only_elgamal.size() + 256, 0x22);
  std::vector<std::uint8_t> bad_len{1};
  wire::put_bytes(bad_len, x25519_entry(33));
  std::vector<std::uint8_t> one{1};
  wire::put_bytes(one, x25519_entry());
  // In "key entry cut" the entry stops after the first length byte, so the lease count 1 that
  // follows is taken as the second one: the length reads as 0x0001, wrong for a type 4 key. The
  // limits on leases are tried on both sides, with 0 and 17 refused and 16 accepted.
  const std::vector<Case> cases = {
      {"elgamal skipped", elgamal_then_x25519, 1, 0, true, "ignoring public key"},
      {"only elgamal", only_elgamal, 1, 0, false, "destination uses unsupported crypto"},
      {"no keys", {0}, 1, 0, false, "destination uses unsupported crypto"},
      {"x25519 of 33 bytes", bad_len, 1, 0, false, "failed to parse public key list"},
      {"key entry cut", {1, 0, 4, 0}, 1, 0, false, "failed to parse public key list"},
      {"16 leases", one, 16, 0, true, nullptr},
      {"17 leases", one, 17, 0, false, "invalid number of leases"},
      {"0 leases", one, 0, 0, false, "invalid number of leases"},
      {"unpublished", one, 1, 0x0002, true, nullptr},
      {"high flag bits ignored", one, 1, 0x0100, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = raw();
    r.keys = c.keys;
    r.flags = c.flags;
    r.leases.clear();
    // These leases end 5 seconds after the epoch, long before kNow, and are still accepted: the
    // parser leaves expired leases to its caller.
    for (std::size_t i = 0; i < c.lease_count; ++i) r.leases.push_back(lease(static_cast<std::uint8_t>(i), 1, 5));
    // Created inside the loop so that a message from an earlier case cannot satisfy a later one.
    CaptureLogs logs;
    const auto parsed = LeaseSet2::parse(r.sign(key), kNow);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (c.message) {
      EXPECT_TRUE(logs.contains(c.message));
    }
    if (parsed) {
      // Bit 1 marks an unpublished lease set; bit 0, used in OfflineSignature, announces an
      // offline block.
      EXPECT_EQ(parsed->value.header.is_unpublished, (c.flags & 2) != 0);
      EXPECT_EQ(parsed->value.leases.size(), c.lease_count);
    }
  }
  // The lease list cut short.
  auto r = raw();
  // The count promises two leases while one is written.
  r.lease_count = 2;
  CaptureLogs logs;
  const auto bytes = r.sign(key);
  // The 64 signature bytes are dropped because the parser could otherwise read the 40-byte second
  // lease out of them and fail later, with another message.
  EXPECT_FALSE(LeaseSet2::parse(std::span(bytes).first(bytes.size() - 64), kNow));
  EXPECT_TRUE(logs.contains("failed to parse lease2 list"));
  for (std::size_t n = 0; n < bytes.size(); n += 5) EXPECT_FALSE(LeaseSet2::parse(std::span(bytes).first(n), kNow));
}

TEST_F(LeaseSetTest, ExpirySaturates) {
  auto r = raw();
  // 4294967285 + 600 exceeds the 32-bit maximum by 590. Wrapped arithmetic would give 589, a time
  // in 1970, so the sum must stop at the maximum.
  r.published = 0xffffffff - 10;
  const auto parsed = LeaseSet2::parse(r.sign(key), kNow);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->value.header.expires, 0xffffffffu);
}

TEST_F(LeaseSetTest, OfflineSignature) {
  const auto transient = crypto::SigningPrivateKey::random();
  struct Case {
    const char* name;
    std::uint32_t expires;
    bool sign_with_transient;
    bool corrupt_block;
    bool accepted;
    const char* message;
  };
  // An expiry 30 seconds in the past is tolerated, one an hour in the past is not. In the fourth
  // case the block itself is valid, but the lease set must be signed by the transient key it
  // names.
  const std::vector<Case> cases = {
      {"valid", kNow + 3600, true, false, true, nullptr},
      {"within skew", kNow - 30, true, false, true, nullptr},
      {"expired", kNow - 3600, true, false, false, "offline signature expired"},
      {"signed by destination key", kNow + 3600, false, false, false,
       "invalid signature for lease set with offline key"},
      {"block signature broken", kNow + 3600, true, true, false, "invalid offline signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = raw();
    r.flags = 1;
    r.offline_block = offline_block(key, transient, c.expires);
    // Offset 40 lies in the block's signature. The lease set is signed after this change, so its
    // outer signature holds and the inner one alone is wrong.
    if (c.corrupt_block) r.offline_block[40] ^= 1;
    CaptureLogs logs;
    const auto parsed = LeaseSet2::parse(r.sign(c.sign_with_transient ? transient : key), kNow);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (c.message) {
      EXPECT_TRUE(logs.contains(c.message));
    }
    if (parsed) {
      ASSERT_TRUE(parsed->value.header.offline_signature);
      EXPECT_EQ(parsed->value.header.offline_signature->transient_key, transient.public_key());
      EXPECT_EQ(parsed->value.header.offline_signature->expires, c.expires);
    }
  }
  // An unknown transient key type.
  auto r = raw();
  r.flags = 1;
  r.offline_block = offline_block(key, transient, kNow + 10);
  // Low byte of the key type at offsets 4 and 5, turning 7 into 9. This also invalidates the
  // block's signature, yet the key type is what must be reported.
  r.offline_block[5] = 9;
  CaptureLogs logs;
  EXPECT_FALSE(LeaseSet2::parse(r.sign(transient), kNow));
  EXPECT_EQ(logs.find("unsupported offline signature kind")->field("signature_kind"), "9");
}

TEST(Destination, KindsAndRefusals) {
  const auto key = crypto::SigningPrivateKey::random();
  const auto made = Destination::from_verifying_key(key.public_key());
  auto bytes = std::vector<std::uint8_t>(made.serialized_bytes().begin(), made.serialized_bytes().end());
  // 384 bytes of keys and padding plus a 7-byte key certificate.
  ASSERT_EQ(bytes.size(), 391u);
  bytes.push_back(0x01);
  const auto parsed = Destination::parse(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->rest.size(), 1u);
  EXPECT_EQ(parsed->value.id(), made.id());
  EXPECT_EQ(parsed->value.verifying_key(), key.public_key());
  EXPECT_EQ(parsed->value.serialized_len(), 391u);
  EXPECT_EQ(made.id().text().size(), 44u);
  // The same key gives a different id on each call, so a destination must be kept as bytes and
  // cannot be recreated from its key.
  EXPECT_NE(Destination::from_verifying_key(key.public_key()).id(), made.id());

  // A NULL certificate is a 387-byte DSA destination whatever its length field says.
  std::vector<std::uint8_t> dsa(391, 0x5a);
  dsa[384] = 0;
  // With the 0x5a that follows, the length field reads 0x125a, or 4698, far past the input. It is
  // ignored: 384 + 3 = 387 bytes are consumed and 4 are left.
  dsa[385] = 0x12;
  const auto dsa_parsed = Destination::parse(dsa);
  ASSERT_TRUE(dsa_parsed);
  EXPECT_EQ(dsa_parsed->value.serialized_len(), 387u);
  EXPECT_EQ(dsa_parsed->rest.size(), 4u);

  struct Case {
    const char* name;
    std::size_t len;
    std::vector<std::uint8_t> cert;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"short", 386, {}, "not enough bytes in destination"},
      {"key cert length 5", 391, {5, 0, 5, 0, 7, 0, 4}, "unsupported certificate type for destination"},
      {"hidden cert", 391, {2, 0, 0, 0, 0, 0, 0}, "unsupported certificate type for destination"},
      {"rsa key", 391, {5, 0, 4, 0, 4, 0, 0}, "unsupported key kind for destination"},
      {"key cert cut", 388, {5, 0, 4, 0}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> input(made.serialized_bytes().begin(), made.serialized_bytes().end());
    input.resize(c.len);
    // Writes the certificate over the one at offset 384, within the already shortened input. At
    // length 388, four of its seven bytes exist.
    for (std::size_t i = 0; i < c.cert.size() && 384 + i < input.size(); ++i) input[384 + i] = c.cert[i];
    CaptureLogs logs;
    EXPECT_FALSE(Destination::parse(input));
    if (c.message) {
      EXPECT_TRUE(logs.contains(c.message));
    }
  }
}

}  // namespace
}  // namespace korvalen_core::primitives
