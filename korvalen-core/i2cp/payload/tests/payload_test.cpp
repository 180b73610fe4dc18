/*
 * Checks the payload code with the simulated runtime's gzip: a header compared byte for byte,
 * round trips, members that must be turned down, and the inflation cap. `build` makes the valid
 * members, and the refusal test cuts or alters copies of them to see whether the header read or
 * the inflation turns each one away.
 */
#include "korvalen-core/i2cp/payload/payload.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace {

using korvalen_core::i2cp::payload::I2cpPayload;
using korvalen_core::i2cp::payload::I2cpPayloadBuilder;
using korvalen_core::i2cp::payload::PayloadHeader;
using korvalen_core::protocol::Protocol;
using R = korvalen_runtime::sim::SimRuntime;
using Bytes = std::vector<std::uint8_t>;

// Well above the 3000 bytes of the largest round-trip case, so the cap plays no part outside the
// cap test.
constexpr std::size_t kCap = 64 * 1024;

// Uses EXPECT because the ASSERT macros return without a value, which does not compile in a
// function that returns one.
Bytes build(const Bytes& data, std::uint16_t src, std::uint16_t dst, Protocol protocol) {
  auto built = I2cpPayloadBuilder{data, src, dst, protocol}.build<R>();
  EXPECT_TRUE(built.has_value());
  return built.value_or(Bytes{});
}

TEST(I2cpPayload, PublicExample) {
  const Bytes abc{'a', 'b', 'c'};
  const Bytes built = build(abc, 1234, 80, Protocol::Streaming);
  // Port 1234 is 0x04d2 and port 80 is 0x0050; the last byte, 6, is the number of Streaming.
  const Bytes head{0x1f, 0x8b, 0x08, 0x00, 0x04, 0xd2, 0x00, 0x50, 0x00, 0x06};
  // Stops a short result here, since the next line reads ten bytes from it.
  ASSERT_GE(built.size(), head.size());
  EXPECT_EQ(Bytes(built.begin(), built.begin() + 10), head);
  auto payload = I2cpPayload::decompress<R>(built, kCap);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->payload, abc);
  EXPECT_EQ(payload->src_port, 1234);
  EXPECT_EQ(payload->dst_port, 80);
  EXPECT_EQ(payload->protocol, Protocol::Streaming);
}

TEST(I2cpPayload, RoundTripsEveryProtocolAndPortPair) {
  Bytes data(3000);
  // The byte counter wraps after 255, so the pattern repeats every 256 bytes and the last of the
  // 3000 is 183.
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  struct Case {
    Bytes data;
    std::uint16_t src, dst;
    Protocol protocol;
  };
  // The ports differ in all but the first case, so a swap would show, and they reach both ends of
  // the range; empty data must survive as well.
  const std::vector<Case> cases{{data, 0, 0, Protocol::Streaming},
                                {data, 65535, 1, Protocol::Datagram},
                                {Bytes{}, 7, 65535, Protocol::Anonymous},
                                {Bytes(1812, 0x5a), 443, 8080, Protocol::Streaming}};
  for (const auto& c : cases) {
    const Bytes built = build(c.data, c.src, c.dst, c.protocol);
    EXPECT_EQ(I2cpPayload::peek_protocol(built), (PayloadHeader{c.src, c.dst, c.protocol}));
    auto payload = I2cpPayload::decompress<R>(built, kCap);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->payload, c.data);
    EXPECT_EQ(payload->src_port, c.src);
    EXPECT_EQ(payload->dst_port, c.dst);
    EXPECT_EQ(payload->protocol, c.protocol);
  }
}

TEST(I2cpPayload, RefusesWhatIsNoPayload) {
  const Bytes good = build(Bytes(100, 'x'), 5, 6, Protocol::Datagram);
  // One byte short of a header: the missing one is byte 9, the protocol.
  Bytes nine(good.begin(), good.begin() + 9);
  // A bare header with protocol number 17, a Datagram, and no deflate data: the header read
  // succeeds and the inflation fails.
  Bytes ten_repliable{0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0, 17};
  Bytes standard_unix = good;
  // Ordinary gzip writes 3 for Unix or 255 for unknown in this byte. Neither is a protocol number
  // here, so such members are refused by their header.
  standard_unix[9] = 3;
  Bytes standard_unknown = good;
  standard_unknown[9] = 255;
  Bytes corrupt = good;
  // Deflate data starts at byte 10, so this damages the compressed stream and leaves the header
  // intact.
  corrupt[12] ^= 0xff;
  Bytes bad_crc = good;
  // The trailer is four bytes of CRC-32 and four of size, so size() - 6 is the third CRC byte.
  bad_crc[bad_crc.size() - 6] ^= 1;
  Bytes truncated(good.begin(), good.end() - 1);

  EXPECT_FALSE(I2cpPayload::peek_protocol(nine));
  EXPECT_FALSE(I2cpPayload::decompress<R>(nine, kCap));
  EXPECT_EQ(I2cpPayload::peek_protocol(ten_repliable), (PayloadHeader{0, 0, Protocol::Datagram}));
  EXPECT_FALSE(I2cpPayload::decompress<R>(ten_repliable, kCap));
  for (const Bytes* refused : {&standard_unix, &standard_unknown}) {
    // A fresh capture per member, so the log line found below must come from this one.
    korvalen_base::log::CaptureLogs logs;
    EXPECT_FALSE(I2cpPayload::peek_protocol(*refused));
    EXPECT_FALSE(I2cpPayload::decompress<R>(*refused, kCap));
    EXPECT_TRUE(logs.find("unknown i2cp protocol").has_value());
  }
  for (const Bytes* refused : {&corrupt, &bad_crc, &truncated}) {
    EXPECT_TRUE(I2cpPayload::peek_protocol(*refused));
    EXPECT_FALSE(I2cpPayload::decompress<R>(*refused, kCap));
  }
}

// A remote's payload of a few hundred bytes must not inflate to whatever it claims.
TEST(I2cpPayload, InflatesNoMoreThanTheCap) {
  // Exactly the cap must pass and a single byte more must fail, which pins the limit as inclusive.
  const Bytes at_cap(kCap, 0);
  const Bytes over_cap(kCap + 1, 0);
  const Bytes bomb(16 * 1024 * 1024, 0);
  const Bytes built_at = build(at_cap, 1, 2, Protocol::Streaming);
  const Bytes built_over = build(over_cap, 1, 2, Protocol::Streaming);
  const Bytes built_bomb = build(bomb, 1, 2, Protocol::Streaming);
  // 16 MiB of zeros fits in less than 32 KiB, a ratio above 512, so the size of a member says
  // little about what it inflates to.
  EXPECT_LT(built_bomb.size(), 32 * 1024u);

  auto taken = I2cpPayload::decompress<R>(built_at, kCap);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->payload.size(), kCap);
  EXPECT_FALSE(I2cpPayload::decompress<R>(built_over, kCap));
  EXPECT_FALSE(I2cpPayload::decompress<R>(built_bomb, kCap));
  // A larger cap, as the I2CP server uses, takes the one the small cap refused.
  EXPECT_TRUE(I2cpPayload::decompress<R>(built_over, 256 * 1024));
}

}  // namespace
