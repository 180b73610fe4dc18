/*
 * Fixes the wire format of the outer I2NP message in its short and standard forms, plus the type
 * numbers, hop roles and two small payload codecs. Most tests serialize a value, compare sizes or
 * bytes with literals, then parse it again, whole or cut. Frame parsing separates Incomplete,
 * where more input could help, from Invalid, where it could not, and the cases hold the parser to
 * that split.
 */
#include "korvalen-core/i2np/message.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/i2np/delivery_status.hpp"
#include "korvalen-core/i2np/hop_role.hpp"
#include "korvalen-core/i2np/tunnel_gateway.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::i2np {
namespace {

using korvalen_base::log::CaptureLogs;
using namespace std::chrono_literals;

TEST(MessageType, WireNumbers) {
  const std::vector<std::pair<std::uint8_t, MessageType>> known = {
      {1, MessageType::DatabaseStore},       {2, MessageType::DatabaseLookup},
      {3, MessageType::DatabaseSearchReply}, {10, MessageType::DeliveryStatus},
      {11, MessageType::Garlic},             {18, MessageType::TunnelData},
      {19, MessageType::TunnelGateway},      {20, MessageType::Data},
      {21, MessageType::TunnelBuild},        {22, MessageType::TunnelBuildReply},
      {23, MessageType::VariableTunnelBuild}, {24, MessageType::VariableTunnelBuildReply},
      {25, MessageType::ShortTunnelBuild},   {26, MessageType::OutboundTunnelBuildReply}};
  for (const auto& [wire, type] : known) {
    EXPECT_EQ(message_type_from_u8(wire), type);
    EXPECT_EQ(message_type_to_u8(type), wire);
  }
  CaptureLogs logs;
  std::size_t unknown = 0;
  // The counter is wider than a byte because a uint8_t could not reach 256 and the loop would not
  // end. The 14 known numbers leave 242 unknown ones, each logged once; the first one found is 0.
  for (unsigned wire = 0; wire < 256; ++wire) {
    if (std::none_of(known.begin(), known.end(), [&](const auto& k) { return k.first == wire; })) {
      EXPECT_FALSE(message_type_from_u8(static_cast<std::uint8_t>(wire)));
      ++unknown;
    }
  }
  EXPECT_EQ(logs.count("invalid message id"), unknown);
  EXPECT_EQ(logs.find("invalid message id")->field("msg_type"), "0");
}

TEST(Message, ShortForm) {
  const std::vector<std::uint8_t> payload = {0xaa};
  const Message message{MessageType::Data, 7, 1'700'000'000s + 750ms, payload};
  auto bytes = Message::serialize_short(message);
  ASSERT_TRUE(bytes);
  // The length 10 counts what follows it: 9 header bytes and 1 payload byte. The expiration is
  // 1,700,000,000 = 0x6553f100 in whole seconds, so the 750 ms are lost.
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0, 10, 20, 0, 0, 0, 7, 0x65, 0x53, 0xf1, 0x00, 0xaa}));
  bytes->push_back(0x99);
  const auto frame = Message::parse_frame_short(*bytes);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->value.expiration, 1'700'000'000s);
  EXPECT_EQ(frame->value.payload, payload);
  EXPECT_EQ(frame->rest.size(), 1u);

  struct Case {
    std::vector<std::uint8_t> input;
    FrameError error;
    bool logs_type;
  };
  // A length of 9 covers the header alone, and an empty payload is Invalid. Type 99 in a frame
  // that has not fully arrived is just Incomplete and logs nothing, which shows that the length is
  // checked before the type; once complete, the same type is Invalid and logged.
  const std::vector<Case> cases = {
      {{0, 9, 20, 0, 0, 0, 0, 0, 0, 0, 0}, FrameError::Invalid, false},
      {{0, 11, 20, 0, 0, 0, 0, 0, 0, 0, 0, 1}, FrameError::Incomplete, false},
      {{0, 11, 99, 0, 0, 0, 0, 0, 0, 0, 0, 1}, FrameError::Incomplete, false},
      {{0, 10, 99, 0, 0, 0, 0, 0, 0, 0, 0, 1}, FrameError::Invalid, true},
      {{0, 10, 20, 0, 0}, FrameError::Incomplete, false},
  };
  for (const auto& c : cases) {
    CaptureLogs logs;
    const auto parsed = Message::parse_frame_short(c.input);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
    EXPECT_EQ(logs.contains("invalid message id"), c.logs_type);
  }
}

TEST(Message, StandardForm) {
  const std::vector<std::uint8_t> payload(300, 0x31);
  const Message message{MessageType::Garlic, 0xdeadbeef, 1'700'000'000s + 750ms, payload};
  auto bytes = Message::serialize_standard(message);
  ASSERT_TRUE(bytes);
  // The header is type 1 + id 4 + expiration 8 + length 2 + checksum 1 = 16 bytes, followed by 300
  // of payload.
  ASSERT_EQ(bytes->size(), 316u);
  EXPECT_EQ((*bytes)[15], crypto::sha256(payload)[0]);
  const auto parsed = Message::parse_standard(*bytes);
  ASSERT_TRUE(parsed);
  // Equality includes the 750 ms, which this form keeps because it stores milliseconds.
  EXPECT_EQ(*parsed, message);

  (*bytes)[15] ^= 0xff;  // a wrong checksum is accepted
  EXPECT_TRUE(Message::parse_standard(*bytes));
  // A complete header that declares a zero-length payload, so waiting for more bytes would not
  // help.
  const std::vector<std::uint8_t> empty = {20, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Message::parse_frame_standard(empty).error(), FrameError::Invalid);
  EXPECT_EQ(Message::parse_frame_standard(std::span(*bytes).first(315)).error(), FrameError::Incomplete);

  // A far-future expiration saturates instead of overflowing.
  auto far = *bytes;
  // Offsets 5 to 12 hold the expiration. Filled with ones they read as 2^64 - 1 ms, which would
  // turn negative in a signed 64-bit duration.
  std::fill(far.begin() + 5, far.begin() + 13, 0xff);
  EXPECT_GT(Message::parse_standard(far)->expiration, 0s);
}

TEST(Message, PayloadLimits) {
  // The short length field includes 9 header bytes, so the payload limit is 65,535 - 9 = 65,526.
  // The standard form counts the payload alone and reaches 65,535.
  const std::vector<std::uint8_t> big(65'527);
  EXPECT_FALSE(Message::serialize_short(Message{MessageType::Data, 1, 0s, big}));
  EXPECT_TRUE(Message::serialize_short(Message{MessageType::Data, 1, 0s, std::vector<std::uint8_t>(65'526)}));
  EXPECT_TRUE(Message::serialize_standard(Message{MessageType::Data, 1, 0s, std::vector<std::uint8_t>(65'535)}));
  EXPECT_FALSE(Message::serialize_standard(Message{MessageType::Data, 1, 0s, std::vector<std::uint8_t>(65'536)}));
}

TEST(DeliveryStatusAndTunnelGateway, Codecs) {
  const DeliveryStatus status{42, 1'700'000'000'123ms};
  const auto bytes = status.serialize();
  EXPECT_EQ(DeliveryStatus::parse(bytes), status);
  // A delivery status is a 4-byte id and an 8-byte millisecond timestamp; bytes after those 12 are
  // ignored, whereas 11 are too few.
  std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
  longer.resize(20, 0xff);
  EXPECT_EQ(DeliveryStatus::parse(longer), status);
  EXPECT_FALSE(DeliveryStatus::parse(std::span(bytes).first(11)));

  const std::vector<std::uint8_t> inner = {1, 2, 3};
  const auto gateway = TunnelGateway{primitives::TunnelId(9), inner}.serialize();
  ASSERT_TRUE(gateway);
  const auto parsed = TunnelGateway::parse(*gateway);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tunnel_id, primitives::TunnelId(9));
  EXPECT_TRUE(std::equal(parsed->payload.begin(), parsed->payload.end(), inner.begin(), inner.end()));
  // The declared payload length must be fully present. The second cut, at 5 bytes, ends inside the
  // 6-byte header of tunnel id and length.
  EXPECT_FALSE(TunnelGateway::parse(std::span(*gateway).first(gateway->size() - 1)));
  EXPECT_FALSE(TunnelGateway::parse(std::span(*gateway).first(5)));
}

TEST(HopRole, Flags) {
  EXPECT_EQ(hop_role_from_u8(0x80), HopRole::InboundGateway);
  EXPECT_EQ(hop_role_from_u8(0x40), HopRole::OutboundEndpoint);
  EXPECT_EQ(hop_role_from_u8(0x00), HopRole::Participant);
  // Both role bits together are refused, and so are stray low bits. The log shows the byte in
  // decimal, so 0xc0 appears as 192.
  for (const std::uint8_t flag : {0xc0, 0x01, 0xff}) {
    CaptureLogs logs;
    EXPECT_FALSE(hop_role_from_u8(flag));
    EXPECT_EQ(logs.find("unrecognized flag")->field("role"), std::to_string(flag));
  }
}

}  // namespace
}  // namespace korvalen_core::i2np
