/*
 * Checks the datagrams that the data-phase builder makes: their length, the bytes of their blocks
 * and that they open again with the same keys. A datagram is a 16-byte header, the encrypted
 * blocks and a 16-byte tag, with the header masked last. Cases start from a shared builder and
 * vary the packet number and blocks. Other tests tamper with a datagram, seal with a reused
 * cipher, and check the table between termination reasons and wire codes.
 */
#include "korvalen-core/transport/ssu2/message/data_packet.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/crypto/chachapoly.hpp"

#include "korvalen-core/transport/ssu2/message/termination_code.hpp"
#include "korvalen-core/transport/ssu2/tests/test_bytes.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

using testing::key_of;
using testing::pattern_bytes;
using testing::to_hex;

struct Keys {
  std::array<std::uint8_t, 32> intro = key_of(20);
  DataKeys data{crypto::SecretBytes<32>(key_of(21)), crypto::SecretBytes<32>(key_of(22))};
};

// The destination id and keys are the same for each builder, so two datagrams can differ only by
// packet number and blocks.
DataMessageBuilder base(const Keys& keys, std::uint32_t pkt_num) {
  DataMessageBuilder b;
  b.with_dst_id(0x0102030405060708).with_pkt_num(pkt_num).with_intro_key(keys.intro).with_keys(keys.data);
  return b;
}

// Takes the datagram by value because it is opened in place, and copies the payload out because
// the opened view points into that local buffer.
std::vector<std::uint8_t> open(std::vector<std::uint8_t> datagram, const Keys& keys, std::uint32_t expected_pkt) {
  auto opened = open_data_packet(datagram, keys.intro, keys.data);
  EXPECT_TRUE(opened) << opened.error();
  if (!opened) return {};
  EXPECT_EQ(opened->pkt_num, expected_pkt);
  return {opened->payload.begin(), opened->payload.end()};
}

TEST(DataPacket, BlockLayouts) {
  const Keys keys;
  const auto fragment = pattern_bytes(1200, 3);
  struct Case {
    const char* name;
    DataMessageBuilder builder;
    // Header 16, payload and tag 16: a plain ACK block is 3 + 5 = 8 bytes, which makes 40.
    std::size_t datagram_len;
    std::string payload_prefix;  // hex
  };
  std::vector<AckRange> ranges{{1, 2}, {3, 4}};
  // Serializes to 14 bytes: a size field of 2, which holds 12, then 9 header bytes and 3 payload
  // bytes. With the type byte in front, the block takes 15.
  auto message = *i2np::Message::serialize_short(
      i2np::Message{i2np::MessageType::DeliveryStatus, 77, std::chrono::seconds(1'700'000'000), {9, 9, 9}});
  std::vector<Case> cases;
  cases.push_back({"ack only", base(keys, 5).with_ack(7, 3, std::nullopt), 40, "0c00050000000703"});
  cases.push_back({"ack with ranges", base(keys, 5).with_ack(7, 3, std::span<const AckRange>(ranges)), 44,
                   "0c0009000000070301020304"});
  // The first body byte is the number shifted left by one plus the last flag: (2 << 1) | 1 = 5
  // here, and 4 in the next case.
  cases.push_back({"last follow-on number 2", base(keys, 6).with_follow_on_fragment(9, 2, true, std::span(fragment).first(4)),
                   16 + 3 + 5 + 4 + 16, "05000905000000090"});
  cases.push_back({"follow-on number 2 not last",
                   base(keys, 6).with_follow_on_fragment(9, 2, false, std::span(fragment).first(4)), 16 + 12 + 16,
                   "050009040000000903"});
  // The block size is 9 + 1200 = 1209, or 0x04b9, so this case uses both bytes of the size field.
  cases.push_back({"first fragment of 1200 bytes", base(keys, 7).with_first_fragment(i2np::MessageType::Data, 10, 11, fragment),
                   16 + 3 + 9 + 1200 + 16, "0404b9140000000a0000000b03"});
  cases.push_back({"i2np block shares the message's size field", base(keys, 8).with_i2np(message),
                   16 + 1 + message.size() + 16, "03000c0a0000004d6553f100090909"});
  cases.push_back({"termination block", base(keys, 9).with_termination(error::TerminationReason::Kind::InvalidRouterInfo, 258),
                   16 + 12 + 16, "06000900000000000001020f"});
  cases.push_back({"nothing to say is still 8 payload bytes", base(keys, 10), 40, "fe00050000000000"});
  cases.push_back({"message, ack and termination in order",
                   base(keys, 11).with_i2np(message).with_ack(1, 0, std::nullopt).with_termination(
                       error::TerminationReason::Kind::IdleTimeout, 1),
                   16 + 15 + 8 + 12 + 16, "03000c0a0000004d6553f1000909090c000500000001000600090000000000000001" "02"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recovers the packet number from the datagram itself. Reading the header removes its
    // protection in place, so a separate build is used, and dst_id() comes first because it
    // unmasks the first eight bytes.
    const std::uint32_t pkt = [&] {
      auto copy = c.builder.build();
      auto reader = HeaderReader::create(copy, keys.intro);
      reader->dst_id();
      return reader->parse(keys.data.header_key.span())->get<HeaderKind::Data>()->pkt_num;
    }();
    const auto datagram = c.builder.build();
    EXPECT_EQ(datagram.size(), c.datagram_len);
    const auto payload = open(datagram, keys, pkt);
    // Only the start is compared, which keeps the expected text short for the 1200-byte fragment.
    EXPECT_EQ(to_hex(payload).substr(0, std::string(c.payload_prefix).size()), c.payload_prefix);
    EXPECT_TRUE(Block::parse_multiple(payload));
    // Built into a reused buffer that held a longer datagram: byte for byte the same.
    std::vector<std::uint8_t> reused(1500, 0xa5);
    c.builder.build_into(reused);
    EXPECT_EQ(to_hex(reused), to_hex(datagram));
  }
}

TEST(DataPacket, PacketNumberChangesEverything) {
  const Keys keys;
  const auto a = base(keys, 1).with_ack(7, 3, std::nullopt).build();
  const auto b = base(keys, 2).with_ack(7, 3, std::nullopt).build();
  ASSERT_EQ(a.size(), b.size());
  // These bytes hold the same destination id in both datagrams. They differ because the header
  // masks take their nonces from the end of the datagram, and that changes with the packet number.
  EXPECT_NE(to_hex(std::span(a).first(8)), to_hex(std::span(b).first(8)));
  EXPECT_NE(to_hex(std::span(a).subspan(8, 8)), to_hex(std::span(b).subspan(8, 8)));
  EXPECT_NE(to_hex(std::span(a).subspan(16, 8)), to_hex(std::span(b).subspan(16, 8)));
  EXPECT_NE(to_hex(std::span(a).last(16)), to_hex(std::span(b).last(16)));
}

TEST(DataPacket, WrongKeysOrTamperingFailAsChacha) {
  const Keys keys;
  const auto datagram = base(keys, 3).with_ack(1, 1, std::nullopt).build();
  Keys other;
  // Only the cipher key is wrong. The header keys still match, so the header unmasks properly and
  // the failure comes from authenticating the payload.
  other.data.cipher_key = crypto::SecretBytes<32>(key_of(99));
  auto copy = datagram;
  auto opened = open_data_packet(copy, other.intro, other.data);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Error(error::Ssu2Error::Chacha{}));
  copy = datagram;
  copy[20] ^= 1;
  opened = open_data_packet(copy, keys.intro, keys.data);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Error(error::Ssu2Error::Chacha{}));
}

TEST(DataPacket, AKeptCipherSealsAsACipherPerPacket) {
  const Keys keys;
  crypto::chachapoly::ChaChaPoly kept(keys.data.cipher_key.span());
  const auto payload = pattern_bytes(300, 5);
  // The numbers go down and then far up, so the kept cipher must take its nonce from the packet
  // number and not from a running count of its own.
  for (const std::uint32_t pkt_num : {9U, 2U, 70000U}) {
    const auto made = base(keys, pkt_num).with_i2np(payload).with_ack(4, 1, std::nullopt).build();
    auto builder = base(keys, pkt_num);
    builder.with_cipher(kept).with_i2np(payload).with_ack(4, 1, std::nullopt);
    std::vector<std::uint8_t> sealed;
    builder.seal_into(sealed);
    // seal_into leaves the header unmasked while build does not. The masks must follow the
    // sealing, since their nonces come from the sealed bytes.
    apply_header_masks(sealed, HeaderKey(keys.intro), keys.data.header_key.span());
    EXPECT_EQ(to_hex(sealed), to_hex(made)) << pkt_num;
  }
}

TEST(TerminationCodes, WireTableBothWays) {
  using Kind = error::TerminationReason::Kind;
  EXPECT_EQ(termination_reason_from_wire(14), error::TerminationReason(Kind::IntraFrameReadTimeout));
  EXPECT_EQ(termination_reason_from_wire(12), error::TerminationReason::ssu2_handshake_error(2));
  for (std::uint8_t code : {std::uint8_t{0}, std::uint8_t{23}, std::uint8_t{255}}) {
    EXPECT_EQ(termination_reason_from_wire(code), error::TerminationReason(Kind::Unspecified));
  }
  for (int code = 0; code <= 22; ++code) {
    SCOPED_TRACE(code);
    const auto reason = termination_reason_from_wire(static_cast<std::uint8_t>(code));
    // Code 16 is the one that does not survive the round trip: its reason is written back as 15,
    // the code of InvalidRouterInfo.
    EXPECT_EQ(termination_wire_code(reason), code == 16 ? 15 : code);
  }
  EXPECT_EQ(termination_wire_code(Kind::InvalidRouterInfo), 15);
  // IoError has no wire code of its own and goes out as 0, which reads back as Unspecified.
  EXPECT_EQ(termination_wire_code(Kind::IoError), 0);
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
