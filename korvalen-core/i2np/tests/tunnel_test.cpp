/*
 * Tests tunnel data from fragmentation to reassembly, and the parsing of tunnel build records. The
 * builder tests split a message into fixed-size tunnel messages, open them through a shared helper
 * that checks padding and checksum, and compare fragment sizes and flags. The layer test adds
 * three hops of encryption between building and reassembling. Parser tests then feed hand-written
 * bytes at exact field boundaries, where one byte more or less changes the result.
 */
#include <gtest/gtest.h>

#include <random>

#include "korvalen-core/crypto/aes/cbc.hpp"
#include "korvalen-core/crypto/aes/ecb.hpp"
#include "korvalen-core/crypto/aes/tunnel_layer.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/i2np/tunnel/build/long.hpp"
#include "korvalen-core/i2np/tunnel/build/short.hpp"
#include "korvalen-core/i2np/tunnel/data.hpp"
#include "korvalen-core/primitives/secure_random.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::i2np::tunnel {
namespace {

using korvalen_base::log::CaptureLogs;
using Bytes = std::vector<std::uint8_t>;

// Padding must be free of zeros because the first zero byte marks where it ends. A stray zero
// would make the reader start the fragments too early.
std::array<std::uint8_t, kTunnelDataLen> padding_buffer() {
  std::array<std::uint8_t, kTunnelDataLen> p;
  primitives::fill_secure_random(p);
  for (auto& b : p) b = b == 0 ? 1 : b;
  return p;
}

// The bytes after the zero byte, after checking padding and checksum.
std::span<const std::uint8_t> open_plaintext(std::span<const std::uint8_t> message) {
  // Skips the 4-byte tunnel id and the 16-byte IV.
  const auto data = message.subspan(20);
  // The search starts behind the 4-byte checksum, which may itself contain a zero.
  std::size_t zero = 4;
  while (zero < data.size() && data[zero] != 0) ++zero;
  EXPECT_LT(zero, data.size());
  const auto tail = data.subspan(zero + 1);
  // The checksum is the first four bytes of SHA-256 over the fragment bytes followed by the IV, so
  // padding is not covered by it.
  const auto digest = crypto::sha256({tail, message.subspan(4, 16)});
  EXPECT_TRUE(std::equal(digest.begin(), digest.begin() + 4, data.begin()));
  return tail;
}

// Joins payloads in the order given and expects one fragment per message; fragment numbers are not
// used for sorting. The hash is compared on first fragments, since follow-on fragments carry no
// delivery instructions. A parse failure yields an empty result, which then fails the caller's
// comparison.
Bytes reassemble(const std::vector<Bytes>& messages, std::span<const std::uint8_t> expected_hash) {
  Bytes out;
  for (const auto& m : messages) {
    const auto parsed = TunnelData::parse(open_plaintext(m));
    EXPECT_TRUE(parsed);
    if (!parsed) return {};
    EXPECT_EQ(parsed->fragments.size(), 1u);
    const auto& fragment = parsed->fragments[0];
    if (const auto* first = std::get_if<kind::FirstFragment>(&fragment.message_kind)) {
      EXPECT_TRUE(std::equal(first->delivery_instructions.hash.begin(), first->delivery_instructions.hash.end(),
                             expected_hash.begin(), expected_hash.end()));
    }
    out.insert(out.end(), fragment.payload.begin(), fragment.payload.end());
  }
  return out;
}

TEST(TunnelDataBuilder, FragmentBoundaries) {
  const auto padding = padding_buffer();
  std::array<std::uint8_t, 32> hash;
  hash.fill(0x77);
  struct Case {
    DeliveryKind kind;
    std::size_t len;
    std::vector<std::size_t> fragments;
    std::vector<std::uint8_t> flags;
  };
  // A 1028-byte message less tunnel id, IV, checksum and the zero byte leaves 1003. Local delivery
  // spends 3 on flag and size, leaving 1000; a fragmented first part adds a 4-byte message id,
  // leaving 996, and a follow-on header of 7 also leaves 996. Router delivery costs 32 more and
  // tunnel delivery 36. Follow-on flags are 0x80, the number shifted left by one, and bit 0 for
  // the last: number 2, last, is 0x80 | 4 | 1 = 0x85.
  const std::vector<Case> cases = {
      {DeliveryKind::Local, 0, {0}, {0x00}},
      {DeliveryKind::Local, 1000, {1000}, {0x00}},
      {DeliveryKind::Local, 1001, {996, 5}, {0x08, 0x83}},
      {DeliveryKind::Local, 1992, {996, 996}, {0x08, 0x83}},
      {DeliveryKind::Local, 1993, {996, 996, 1}, {0x08, 0x82, 0x85}},
      {DeliveryKind::Router, 968, {968}, {0x40}},
      {DeliveryKind::Router, 969, {964, 5}, {0x48, 0x83}},
      {DeliveryKind::Tunnel, 964, {964}, {0x20}},
      {DeliveryKind::Tunnel, 965, {960, 5}, {0x28, 0x83}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const Bytes message(c.len, 0xab);
    TunnelDataBuilder builder(primitives::TunnelId(1234));
    if (c.kind == DeliveryKind::Local) builder.with_local_delivery(message);
    if (c.kind == DeliveryKind::Router) builder.with_router_delivery(hash, message);
    if (c.kind == DeliveryKind::Tunnel) builder.with_tunnel_delivery(hash, primitives::TunnelId(5), message);
    const auto built = builder.build(padding);
    ASSERT_TRUE(built);
    ASSERT_EQ(built->size(), c.fragments.size());
    for (std::size_t i = 0; i < built->size(); ++i) {
      const auto& m = (*built)[i];
      ASSERT_EQ(m.size(), kTunnelDataLen);
      EXPECT_EQ(m[0] << 24 | m[1] << 16 | m[2] << 8 | m[3], 1234);
      const auto tail = open_plaintext(m);
      EXPECT_EQ(tail[0], c.flags[i]);
      const auto parsed = TunnelData::parse(tail);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->fragments[0].payload.size(), c.fragments[i]);
    }
  }
}

TEST(TunnelDataBuilder, LengthLimit) {
  const auto padding = padding_buffer();
  for (const auto kind : {DeliveryKind::Local, DeliveryKind::Router, DeliveryKind::Tunnel}) {
    // The fragment number has six bits, so one first fragment and 63 follow-ons are the most, 64
    // messages in total. For local delivery that is 996 + 63 * 996 = 63,744; router delivery
    // starts with 964 and tunnel delivery with 960.
    const std::size_t max = TunnelDataBuilder::max_message_len(kind);
    std::array<std::uint8_t, 32> hash{};
    for (const std::size_t len : {max, max + 1}) {
      const Bytes message(len, 1);
      TunnelDataBuilder builder(primitives::TunnelId(1));
      if (kind == DeliveryKind::Local) builder.with_local_delivery(message);
      if (kind == DeliveryKind::Router) builder.with_router_delivery(hash, message);
      if (kind == DeliveryKind::Tunnel) builder.with_tunnel_delivery(hash, primitives::TunnelId(5), message);
      const auto built = builder.build(padding);
      EXPECT_EQ(built.ok(), len == max);
      if (built) {
        EXPECT_EQ(built->size(), 64u);
      }
    }
  }
  EXPECT_EQ(TunnelDataBuilder::max_message_len(DeliveryKind::Local), 63'744u);
  EXPECT_EQ(TunnelDataBuilder::max_message_len(DeliveryKind::Router), 63'712u);
  EXPECT_EQ(TunnelDataBuilder::max_message_len(DeliveryKind::Tunnel), 63'708u);
}

struct Hop {
  std::array<std::uint8_t, 32> layer_key;
  std::array<std::uint8_t, 32> iv_key;
};

// The inverse of one layer, as an outbound gateway applies it for each hop ahead of time.
void decrypt_layer(const Hop& hop, std::span<std::uint8_t, 16> iv, std::span<std::uint8_t> data) {
  // The IV is decrypted twice, with the data in between: the CBC pass needs the value after the
  // first decryption, and the second one gives the IV that the previous layer expects. Creating
  // the CBC cipher before the first step or after the last would use the wrong IV.
  auto ecb = crypto::aes::ecb::Aes::new_decryptor(hop.iv_key);
  ecb.decrypt_in_place(iv);
  auto cbc = crypto::aes::cbc::Aes::new_decryptor(hop.layer_key, iv);
  cbc.decrypt_in_place(data);
  ecb.decrypt_in_place(iv);
}

// Messages of random lengths from 0 to the largest, through three hops: the gateway removes
// the layers ahead of time, each hop adds its own, and the endpoint reassembles the original.
TEST(TunnelDataBuilder, ThreeLayersRoundTrip) {
  const auto padding = padding_buffer();
  std::array<Hop, 3> hops;
  for (auto& hop : hops) {
    primitives::fill_secure_random(hop.layer_key);
    primitives::fill_secure_random(hop.iv_key);
  }
  std::array<std::uint8_t, 32> hash;
  hash.fill(0x42);
  // The fixed seed keeps lengths and contents repeatable, while keys and padding still change from
  // run to run.
  std::mt19937 rng(12345);
  // 964 is the largest unfragmented tunnel delivery and 965 the first split one. 960 + 996 = 1956,
  // so 1960 needs a third fragment, and 63,708 is the maximum.
  std::vector<std::size_t> lengths = {0, 1, 963, 964, 965, 1960, 63'708};
  for (int i = 0; i < 40; ++i) lengths.push_back(std::uniform_int_distribution<std::size_t>(0, 63'708)(rng));
  for (const std::size_t len : lengths) {
    SCOPED_TRACE(len);
    Bytes message(len);
    for (auto& b : message) b = static_cast<std::uint8_t>(rng());
    const auto built = TunnelDataBuilder(primitives::TunnelId(9))
                           .with_tunnel_delivery(hash, primitives::TunnelId(3), message)
                           .build(padding);
    ASSERT_TRUE(built);
    std::vector<Bytes> received;
    // Works on a copy because the layers are applied in place through views into m; it is moved
    // away after the last use of those views.
    for (auto m : *built) {
      auto iv = std::span<std::uint8_t>(m).subspan<4, 16>();
      auto data = std::span<std::uint8_t>(m).subspan(20);
      // The last hop's layer is removed first. The hops then encrypt from first to last, so each
      // one cancels its own removal and the plaintext appears after the third.
      for (auto it = hops.rbegin(); it != hops.rend(); ++it) decrypt_layer(*it, iv, data);
      for (const auto& hop : hops) crypto::aes::encrypt_tunnel_layer_in_place(hop.iv_key, hop.layer_key, iv, data);
      received.push_back(std::move(m));
    }
    EXPECT_EQ(reassemble(received, hash), message);
  }
}

TEST(TunnelData, ParseCases) {
  // One flag byte, a two-byte size of 2 and two payload bytes.
  const Bytes local = {0x00, 0, 2, 7, 8};
  // A follow-on with number 0, not marked as last, for message id 1, with one payload byte.
  const Bytes follow_on_zero = {0x80, 0, 0, 0, 1, 0, 1, 9};
  Bytes two = local;
  two.insert(two.end(), follow_on_zero.begin(), follow_on_zero.end());
  Bytes delay_bit = {0x10, 0, 1, 5};  // no delay byte is read
  struct Case {
    const char* name;
    Bytes input;
    std::optional<std::size_t> fragments;
  };
  // An empty optional means that the whole input is refused. A trailing byte is taken as the start
  // of another fragment and fails for lack of a size, although the fragment before it was good. In
  // the cut router case, 19 bytes follow the flag where the hash alone needs 32.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"delivery type 3", {0x60, 0, 0}, std::nullopt},
      {"two back to back", two, 2},
      {"follow-on number 0", follow_on_zero, 1},
      {"delay bit ignored", delay_bit, 1},
      {"size beyond input", {0x00, 0, 3, 1, 2}, std::nullopt},
      {"trailing byte", {0x00, 0, 1, 1, 0}, std::nullopt},
      {"router hash cut", Bytes(20, 0x40), std::nullopt},
      {"follow-on cut", {0x81, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = TunnelData::parse(c.input);
    ASSERT_EQ(parsed.has_value(), c.fragments.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->fragments.size(), *c.fragments);
    }
  }
  const auto parsed = TunnelData::parse(two);
  // With the last-fragment bit clear, a follow-on counts as a middle fragment whatever its number.
  EXPECT_TRUE(std::holds_alternative<kind::MiddleFragment>(parsed->fragments[1].message_kind));

  // One byte more than a 1028-byte frame, so that the frame parser has something to hand back as
  // the rest.
  Bytes payload(1029, 0);
  payload[3] = 5;
  EXPECT_EQ(EncryptedTunnelData::parse(payload)->tunnel_id, primitives::TunnelId(5));
  EXPECT_EQ(EncryptedTunnelData::parse_frame(payload)->rest.size(), 1u);
  EXPECT_EQ(EncryptedTunnelData::parse_frame(std::span(payload).first(1027)).error(), FrameError::Incomplete);

  const OwnedDeliveryInstructions owned{DeliveryKind::Tunnel, 5, {}};
  EXPECT_EQ(owned.debug(),
            "OwnedDeliveryInstructions::Tunnel { tunnel: 5, .. }");
}

// Writes a recognizable constant in place of random bytes, so a test can tell which part of a
// record was left to the random source.
struct ZeroRandom {
  static void fill_random(std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0xcc); }
};

TEST(BuildRecords, Short) {
  std::array<std::uint8_t, 32> next;
  next.fill(0x5e);
  // The fields take 58 bytes, ending in a two-byte mapping size of 0, and the remaining 96 of the
  // 154 are random fill.
  const auto record = build::ShortTunnelBuildRecord::serialize<ZeroRandom>(
      primitives::TunnelId(1), primitives::TunnelId(2), next, HopRole::OutboundEndpoint, 3, 4, 5);
  EXPECT_EQ(record.size(), 154u);
  EXPECT_EQ(record[40], 0x40);
  // The OR is zero only if the five bytes are all zero.
  EXPECT_EQ(record[41] | record[42] | record[43] | record[56] | record[57], 0);
  EXPECT_TRUE(std::all_of(record.begin() + 58, record.end(), [](auto b) { return b == 0xcc; }));
  const auto parsed = build::ShortTunnelBuildRecord::parse(record);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tunnel_id, primitives::TunnelId(1));
  EXPECT_EQ(parsed->next_tunnel_id, primitives::TunnelId(2));
  EXPECT_EQ(parsed->next_router, primitives::RouterId::from(next));
  EXPECT_EQ(parsed->next_message_id, 5u);
  EXPECT_EQ(parsed->role, HopRole::OutboundEndpoint);
  EXPECT_EQ(parsed->request_time, 3u);

  // Byte 57 is the second half of the mapping size, so 58 bytes are the shortest record that
  // parses; the fill is not required.
  EXPECT_FALSE(build::ShortTunnelBuildRecord::parse(std::span(record).first(57)));
  EXPECT_TRUE(build::ShortTunnelBuildRecord::parse(std::span(record).first(58)));
  auto aes_other = record;
  // Offset 43 selects the layer encryption, and a value other than 0 is tried here.
  aes_other[43] = 1;
  CaptureLogs logs;
  EXPECT_FALSE(build::ShortTunnelBuildRecord::parse(aes_other));
  EXPECT_TRUE(logs.contains("unsupported layer encryption type"));
  // Has two faults to show their order. The mapping window is filled with 0xcc, so its first key
  // claims 204 bytes out of 50 and fails; the bad role in byte 40 must then go unlogged.
  auto bad_both = record;
  bad_both[40] = 0xc0;
  bad_both[57] = 50;  // mapping longer than the record
  logs.clear();
  EXPECT_FALSE(build::ShortTunnelBuildRecord::parse(bad_both));
  EXPECT_FALSE(logs.contains("unrecognized flag"));

  std::vector<Bytes> records(1);
  build::ShortTunnelBuildRecord::random_records(records, 0);
  EXPECT_EQ(records.size(), 1u);
  // Appends the requested number to what is already there, so one record plus three gives four.
  build::ShortTunnelBuildRecord::random_records(records, 3);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].size(), 218u);
}

TEST(BuildRecords, Long) {
  // Starts from zeros, so a field needs just its nonzero bytes set; multi-byte numbers are
  // big-endian, which is why byte 3 alone makes tunnel id 7.
  Bytes record(464, 0);
  record[3] = 7;
  std::fill(record.begin() + 40, record.begin() + 72, 0x11);
  std::fill(record.begin() + 72, record.begin() + 104, 0x22);
  record[152] = 0x80;
  record[157] = 0x01;  // request time 0x00010203 minutes
  record[158] = 0x02;
  record[159] = 0x03;
  record[167] = 9;
  record[168] = 0;
  // The size excludes its own two bytes: 1 + 1 + 1 + 1 + 93 + 1 = 98 for key length, key, equals
  // sign, value length, value and semicolon.
  record[169] = 98;  // a 100-byte mapping: size field plus entries "a=b;" padded with a long value
  Bytes entries = {1, 'a', '=', 93};
  entries.resize(entries.size() + 93, 'x');
  entries.push_back(';');
  std::copy(entries.begin(), entries.end(), record.begin() + 170);
  const auto parsed = build::LongTunnelBuildRecord::parse(record);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tunnel_id, primitives::TunnelId(7));
  EXPECT_EQ(parsed->next_message_id, 9u);
  EXPECT_EQ(parsed->role, HopRole::InboundGateway);
  EXPECT_EQ(parsed->layer_key[0], 0x11);
  EXPECT_EQ(parsed->iv_key[31], 0x22);
  EXPECT_EQ(parsed->request_time, 0x00010203u);
  // The first key now claims 200 bytes inside a 98-byte window, although the record itself is long
  // enough to hold them.
  record[170] = 200;  // key longer than its window
  EXPECT_FALSE(build::LongTunnelBuildRecord::parse(record));
  // 169 bytes end in the middle of the mapping size at 168 and 169.
  EXPECT_FALSE(build::LongTunnelBuildRecord::parse(std::span(record).first(169)));
}

}  // namespace
}  // namespace korvalen_core::i2np::tunnel
