// Data-phase blocks, received termination codes and the local-address test.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "korvalen-core/transport/ntcp2/address_scope.hpp"
#include "korvalen-core/transport/ntcp2/message_block.hpp"
#include "korvalen-core/transport/ntcp2/send_buffer.hpp"
#include "korvalen-core/transport/ntcp2/termination_code.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::transport::ntcp2 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = error::TerminationReason::Kind;

// Joins the parts in order into one buffer, so a case can put literal header bytes before a filled
// run: cat({{1, 0, 14}, Bytes(14, 9)}) gives 3 + 14 = 17 bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Compares the number of bytes a parse takes off the front with the count in the table. Zero can
// stand for failure because a successful parse consumes at least the three header bytes, as the
// empty padding block does.
TEST(MessageBlockTest, ParsesEachTypeAndConsumesWhatItsRulesSay) {
  struct Case {
    const char* name;
    Bytes input;
    std::size_t consumed;  // 0: must fail
  };
  // A block starts with a type byte and a big-endian two-byte size, but the size does not decide
  // the consumed length for each type. DateTime takes 3 + 4 = 7 bytes even when its size says 7,
  // and Options with size 0 still takes 12 bytes after the header, 15 in all. Options with size 14
  // takes 17, and Termination with size 12 takes 15: eight bytes of frame count, one of reason and
  // three extra. An I2NP block needs at least one byte after its nine-byte message header, so size
  // 9 fails and size 10 passes.
  const Case cases[] = {
      {"datetime size 4", {0, 0, 4, 1, 2, 3, 4}, 7},
      {"datetime size 7 reads 4", {0, 0, 7, 1, 2, 3, 4, 0xfe, 0, 0}, 7},
      {"datetime short", {0, 0, 4, 1, 2, 3}, 0},
      {"options size 0 with 12 bytes", cat({{1, 0, 0}, Bytes(12, 9)}), 15},
      {"options size 14", cat({{1, 0, 14}, Bytes(14, 9)}), 17},
      {"options size 14 short", cat({{1, 0, 14}, Bytes(13, 9)}), 0},
      {"router info size 1", {2, 0, 1, 0xff}, 4},
      {"router info size 0", {2, 0, 0}, 0},
      {"router info short", {2, 0, 5, 0, 1, 2}, 0},
      {"termination size 9", cat({{4, 0, 9}, Bytes(8, 0), {2}}), 12},
      {"termination size 12", cat({{4, 0, 12}, Bytes(8, 0), {2}, {7, 7, 7}}), 15},
      {"termination 11 bytes", cat({{4, 0, 9}, Bytes(8, 0)}), 0},
      {"padding size 0", {254, 0, 0}, 3},
      {"padding size 2", {254, 0, 2, 1, 1}, 5},
      {"padding short", {254, 0, 2, 1}, 0},
      {"type 5", {5, 0, 0}, 0},
      {"type 253", {253, 0, 0}, 0},
      {"type 255", {255, 0, 0}, 0},
      {"i2np without payload", {3, 0, 9, 20, 0, 0, 0, 1, 0, 0, 0, 1}, 0},
      {"i2np unknown type", {3, 0, 10, 99, 0, 0, 0, 1, 0, 0, 0, 1, 5}, 0},
      {"i2np one byte", {3, 0, 10, 20, 0, 0, 0, 1, 0, 0, 0, 1, 5}, 13},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = MessageBlock::parse(c.input);
    if (c.consumed == 0) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    // The parser reports its progress through the unread tail in rest, so the consumed count is
    // the difference: 10 input bytes with 3 left over makes 7.
    EXPECT_EQ(c.input.size() - parsed->rest.size(), c.consumed);
  }
}

TEST(MessageBlockTest, FieldsOfParsedBlocks) {
  // Size 1 covers the flag byte alone, which leaves the router info empty but still valid. Size 0
  // has no room even for the flag and is refused.
  auto ri = MessageBlock::parse(Bytes{2, 0, 1, 0xff});
  ASSERT_TRUE(ri);
  EXPECT_TRUE(ri->value.get<MessageBlock::RouterInfo>()->floodfill);
  EXPECT_TRUE(ri->value.get<MessageBlock::RouterInfo>()->router_info.empty());

  // The frame count is eight bytes, big-endian, so the trailing 1, 2 reads as 1 * 256 + 2 = 258.
  // The byte after it is the reason, kept as the raw code.
  auto term = MessageBlock::parse(cat({{4, 0, 9}, {0, 0, 0, 0, 0, 0, 1, 2}, {16}}));
  ASSERT_TRUE(term);
  EXPECT_EQ(term->value.get<MessageBlock::Termination>()->valid_frames, 258u);
  EXPECT_EQ(term->value.get<MessageBlock::Termination>()->reason, 16);

  // A short-form message: size 12 (nine header bytes and three of payload), type 11, message id
  // 0x00000100 = 256, expiration in seconds, then the payload.
  const Bytes message = {0, 12, 11, 0, 0, 1, 0, 0x65, 0x53, 0xf1, 0x00, 0xaa, 0xbb, 0xcc};
  const auto block = MessageBlock::new_i2np_message(message);
  // The message's own leading size doubles as the block size, so building the block adds just the
  // type byte: 14 bytes become 15.
  ASSERT_EQ(block.size(), message.size() + 1);
  auto i2np = MessageBlock::parse(block);
  ASSERT_TRUE(i2np);
  EXPECT_TRUE(i2np->rest.empty());
  const auto& m = i2np->value.get<MessageBlock::I2np>()->message;
  EXPECT_EQ(m.message_type, i2np::MessageType::Garlic);
  EXPECT_EQ(m.message_id, 256u);
  EXPECT_EQ(m.expiration, std::chrono::seconds(0x6553f100));
  EXPECT_EQ(m.payload, (Bytes{0xaa, 0xbb, 0xcc}));
}

TEST(MessageBlockTest, RouterInfoBlockLayout) {
  const Bytes info(1000, 0x5a);
  const auto block = MessageBlock::new_router_info(info);
  ASSERT_EQ(block.size(), 1004u);
  // The size counts the flag byte as well as the info: 1000 + 1 = 1001 = 0x03E9. With the three
  // header bytes in front, the block comes to 1004 bytes.
  EXPECT_EQ((Bytes(block.begin(), block.begin() + 4)), (Bytes{0x02, 0x03, 0xE9, 0x00}));
  auto parsed = MessageBlock::parse(block);
  ASSERT_TRUE(parsed);
  const auto* ri = parsed->value.get<MessageBlock::RouterInfo>();
  EXPECT_FALSE(ri->floodfill);
  // The form of std::equal with both end iterators also compares the lengths, so a shortened
  // router info would not pass as a matching prefix.
  EXPECT_TRUE(std::equal(ri->router_info.begin(), ri->router_info.end(), info.begin(), info.end()));
  // The debug text gives the length of the router info and not its bytes, which keeps a logged
  // block short.
  EXPECT_EQ(parsed->value.debug(), "MessageBlock::RouterInfo { floodfill: false, router_info_len: 1000 }");
}

TEST(MessageBlockTest, EmptyRouterInfoBlockIsLogged) {
  // The capture has to exist before the parse, because the event is raised during that call and
  // looked up afterwards.
  korvalen_base::log::CaptureLogs logs;
  EXPECT_FALSE(MessageBlock::parse(Bytes{2, 0, 0}));
  auto event = logs.find("received empty `RouterInfo` message");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->target, "korvalen::ntcp2::message");
}

TEST(MessageBlockTest, WholeFrames) {
  // DateTime then Padding; DateTime with size 7 makes its extra bytes the next header.
  auto two = MessageBlock::parse_multiple(Bytes{0, 0, 4, 1, 2, 3, 4, 254, 0, 1, 9});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  auto shifted = MessageBlock::parse_multiple(Bytes{0, 0, 7, 1, 2, 3, 4, 254, 0, 0});
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->size(), 2u);

  // A frame needs at least one block, and one bad block fails the whole frame even after good
  // ones. Here a valid empty padding block is followed by one header byte, then by two, then by a
  // complete header of unknown type 5.
  EXPECT_FALSE(MessageBlock::parse_multiple(Bytes{}));
  EXPECT_FALSE(MessageBlock::parse_multiple(Bytes{254, 0, 0, 254}));
  EXPECT_FALSE(MessageBlock::parse_multiple(Bytes{254, 0, 0, 254, 0}));
  EXPECT_FALSE(MessageBlock::parse_multiple(Bytes{254, 0, 0, 5, 0, 0}));

  // The largest frame of the smallest blocks parses without recursion.
  Bytes many;
  while (many.size() + 3 <= 65519) many.insert(many.end(), {254, 0, 0});
  // The loop stops at 65517 bytes, since another three would pass 65519, so the parse has to
  // return 21839 blocks.
  auto all = MessageBlock::parse_multiple(many);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), many.size() / 3);
}

// Cuts a valid block at each length below its full size and expects both entry points to refuse
// it. A cut can fall after the fixed fields and must still fail: the Termination block with size
// 12 has its count and reason complete at 12 bytes, but lacks the three extra bytes its size
// promises.
TEST(MessageBlockTest, EveryTruncationOfAValidBlockFailsWithinItsInput) {
  // Each prefix is a buffer of its own, so a read past the end is caught by the sanitizers.
  const Bytes i2np = {3, 0, 12, 20, 0, 0, 0, 1, 0, 0, 0, 1, 5, 6, 7};
  const Bytes blocks[] = {
      {0, 0, 4, 1, 2, 3, 4},
      cat({{1, 0, 14}, Bytes(14, 9)}),
      cat({{2, 0, 6, 0}, Bytes(5, 1)}),
      i2np,
      cat({{4, 0, 12}, Bytes(8, 0), {2}, {7, 7, 7}}),
      {254, 0, 4, 1, 1, 1, 1},
  };
  for (const auto& block : blocks) {
    SCOPED_TRACE(static_cast<int>(block[0]));
    // The uncut block has to parse and leave nothing over. Otherwise a prefix could fail for a
    // reason other than its length, or the last bytes could be cut without touching the block.
    auto whole = MessageBlock::parse(block);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->rest.empty());
    for (std::size_t len = 0; len < block.size(); ++len) {
      // Length 0 still gets one byte of storage, while the span handed to the parser says that
      // none of it may be read.
      auto prefix = std::make_unique<std::uint8_t[]>(len == 0 ? 1 : len);
      std::copy_n(block.begin(), len, prefix.get());
      EXPECT_FALSE(MessageBlock::parse(std::span<const std::uint8_t>(prefix.get(), len))) << "length " << len;
      EXPECT_FALSE(MessageBlock::parse_multiple(std::span<const std::uint8_t>(prefix.get(), len))) << "length " << len;
    }
  }
}

// The path for a frame of exactly one I2NP block gives what the general parse of the whole frame
// gives: the same message where that is one I2NP block, nothing where it fails, and it declines
// every other frame (which the general parse then handles).
TEST(MessageBlockTest, SoleI2npFrameParsesAsTheWholeFrameDoes) {
  const Bytes one = {3, 0, 12, 20, 0, 0, 0, 1, 0, 0, 0, 1, 5, 6, 7};
  const Bytes padding = {254, 0, 1, 0};
  struct Case {
    const char* name;
    Bytes frame;
    bool sole;  // whether the path takes the frame
  };
  // The path takes a frame when its type is 3 and 3 + size equals the frame length. The first
  // block has size 12 in 15 bytes and fits; sizes 11 and 13 in the same 15 bytes do not. The
  // largest case has size 0xffec = 65516, which makes 65519 bytes. Being taken says nothing about
  // validity: the cases without payload, with an unknown message type and with size 0 are taken
  // and then fail to parse.
  const Case cases[] = {
      {"one i2np block", one, true},
      {"one byte of payload", {3, 0, 10, 20, 0, 0, 0, 1, 0, 0, 0, 1, 5}, true},
      {"largest frame", cat({{3, 0xff, 0xec, 20, 0, 0, 0, 1, 0, 0, 0, 1}, Bytes(65516 - 9, 0x5a)}), true},
      {"no payload", {3, 0, 9, 20, 0, 0, 0, 1, 0, 0, 0, 1}, true},
      {"unknown message type", {3, 0, 10, 99, 0, 0, 0, 1, 0, 0, 0, 1, 5}, true},
      {"size 0", {3, 0, 0}, true},
      {"header only", {3, 0}, false},
      {"size beyond the frame", {3, 0, 13, 20, 0, 0, 0, 1, 0, 0, 0, 1, 5, 6, 7}, false},
      {"size short of the frame", {3, 0, 11, 20, 0, 0, 0, 1, 0, 0, 0, 1, 5, 6, 7}, false},
      {"i2np then padding", cat({one, padding}), false},
      {"padding then i2np", cat({padding, one}), false},
      {"two i2np blocks", cat({one, one}), false},
      {"padding only", padding, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty result from parse_sole_i2np can mean a declined frame or a bad message, so the
    // question of who handles the frame is checked on its own.
    EXPECT_EQ(MessageBlock::is_sole_i2np(c.frame), c.sole);
    const auto sole = MessageBlock::parse_sole_i2np(c.frame);
    const auto blocks = MessageBlock::parse_multiple(c.frame);
    if (!c.sole) {
      EXPECT_FALSE(sole);
      continue;
    }
    // For a frame the path takes, both parsers must agree on success before the messages can be
    // compared. Where both fail, the case ends here.
    ASSERT_EQ(sole.has_value(), blocks.has_value());
    if (!sole) continue;
    ASSERT_EQ(blocks->size(), 1u);
    const auto* general = (*blocks)[0].get<MessageBlock::I2np>();
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(*sole, general->message);
  }
}

// Frames sealed into room taken at the end: growing keeps what was written, a truncated frame
// leaves the frames before it, and a released buffer holds no storage.
TEST(SendBufferTest, KeepsItsBytesAcrossGrowthAndGivesStorageBack) {
  SendBuffer buffer;
  std::vector<std::uint8_t> model;
  // The sizes mix small steps with a jump, so the buffer has to grow while it holds data. The
  // first four add up to 1 + 3 + 64 + 1000 = 1068, the length used for the truncation further
  // down.
  for (const std::size_t n : {1, 3, 64, 1000, 70'000, 5}) {
    auto room = buffer.extend(n);
    ASSERT_EQ(room.size(), n);
    // Each byte is its offset in the whole buffer modulo 256, so a byte lost or moved during
    // growth shows up. The model is filled by the same rule, as its size rises by one with each
    // push.
    for (std::size_t i = 0; i < n; ++i) room[i] = static_cast<std::uint8_t>(model.size() + i);
    for (std::size_t i = 0; i < n; ++i) model.push_back(static_cast<std::uint8_t>(model.size()));
    ASSERT_EQ(buffer.size(), model.size());
    ASSERT_GE(buffer.capacity(), buffer.size());
    ASSERT_TRUE(std::equal(model.begin(), model.end(), buffer.bytes().begin()));
  }
  // Cuts at a frame boundary: the 70,000-byte and 5-byte frames go, and the 1068 bytes before them
  // must be unchanged.
  buffer.truncate(1068);
  EXPECT_EQ(buffer.size(), 1068u);
  EXPECT_TRUE(std::equal(buffer.bytes().begin(), buffer.bytes().end(), model.begin()));
  // clear() drops the contents but keeps the storage for the next frames, while release() brings
  // the capacity down to 0. A released buffer can be extended again.
  const std::size_t capacity = buffer.capacity();
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.capacity(), capacity);
  buffer.release();
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(buffer.extend(2).size(), 2u);

  // Reused vectors: one grown beyond what is kept gives its storage back, others keep it.
  std::vector<int> small(10), large(100);
  small.clear();
  large.clear();
  // The helper judges by capacity, since clear() has already made both sizes 0. With a limit of
  // 64, the capacity of 10 stays and that of 100 is given up.
  give_back_above(small, 64);
  give_back_above(large, 64);
  EXPECT_EQ(small.capacity(), 10u);
  EXPECT_EQ(large.capacity(), 0u);
}

TEST(TerminationCodeTest, MapsEveryCode) {
  using R = error::TerminationReason;
  // Codes 11 to 13 become handshake errors 1 to 3, the code less 10. Codes 15 and 16 share one
  // reason, so the mapping cannot be reversed. The samples above 17 (18, 200 and 255) fall back to
  // Unspecified, the reason code 0 also has.
  const std::pair<std::uint8_t, R> cases[] = {
      {0, Kind::Unspecified},        {1, Kind::TerminationReceived},
      {2, Kind::IdleTimeout},        {3, Kind::RouterShutdown},
      {4, Kind::AeadFailure},        {5, Kind::IncompatibleOptions},
      {6, Kind::IncompatibleSignatureKind}, {7, Kind::ClockSkew},
      {8, Kind::PaddinViolation},    {9, Kind::AeadFramingError},
      {10, Kind::PayloadFormatError}, {11, R::ntcp2_handshake_error(1)},
      {12, R::ntcp2_handshake_error(2)}, {13, R::ntcp2_handshake_error(3)},
      {14, Kind::IntraFrameReadTimeout}, {15, Kind::InvalidRouterInfo},
      {16, Kind::InvalidRouterInfo}, {17, Kind::Banned},
      {18, Kind::Unspecified},       {200, Kind::Unspecified},
      {255, Kind::Unspecified},
  };
  // The cast makes a failure print the code as a number; a std::uint8_t would be streamed as a
  // character.
  for (const auto& [code, reason] : cases) EXPECT_EQ(termination_reason_from_code(code), reason) << int(code);
  EXPECT_EQ(termination_reason_from_code(12).to_string(), "Ntcp2HandshakeError(2)");
}

TEST(AddressScopeTest, LocalAndGlobalAddresses) {
  const char* local[] = {"127.0.0.1",   "10.1.2.3",    "172.20.0.1",   "192.168.1.1", "100.64.0.1",
                         "169.254.1.1", "198.18.5.5",  "0.0.0.0",      "192.0.2.7",   "198.51.100.1",
                         "203.0.113.9", "240.0.0.1",   "255.255.255.255",
                         "::1",         "::",          "fe80::1",      "fd00::5",     "fc00::1",
                         "::ffff:127.0.0.1", "::ffff:10.0.0.1", "::ffff:192.168.0.1", "2001:db8::1"};
  const char* global[] = {"8.8.8.8", "172.32.0.1", "100.128.0.1", "224.0.0.1", "0.0.0.1", "192.0.0.1",
                          "2001:4860::8888", "::ffff:8.8.8.8", "2a00:1450::1"};
  for (const char* text : local) {
    auto ip = korvalen_base::net::IpAddr::parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_FALSE(is_global(*ip)) << text;
  }
  for (const char* text : global) {
    auto ip = korvalen_base::net::IpAddr::parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_TRUE(is_global(*ip)) << text;
  }
}

}  // namespace
}  // namespace korvalen_core::transport::ntcp2
