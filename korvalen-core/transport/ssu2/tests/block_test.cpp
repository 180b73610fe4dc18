/*
 * Checks how SSU2 payloads are cut into typed blocks and how blocks are written back as bytes.
 * Helpers build raw blocks by hand, and most parse results are compared through their debug
 * strings. Parsing is all or nothing: one malformed block fails the whole payload, while a block
 * of an unsupported or undefined type is stepped over by its declared size and reported as
 * Unsupported. Further tests cover payload buffers supplied by the caller, truncated input, logged
 * warnings and the kinds that can be serialized.
 */
#include "korvalen-core/transport/ssu2/message/block.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"
#include "korvalen-core/transport/ssu2/tests/test_bytes.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

using testing::from_hex;
using testing::to_hex;

// Writes a type byte, a big-endian 16-bit size and the body. With size_override the size field can
// disagree with the body: block_bytes(254, {1, 2}, 3) gives fe 00 03 01 02, which promises one
// byte more than it carries.
std::vector<std::uint8_t> block_bytes(std::uint8_t type, std::vector<std::uint8_t> body, int size_override = -1) {
  // The "not given" value is -1 because 0 is a size that a test needs to declare: the empty router
  // info case says 0 while nine bytes still follow.
  const std::size_t size = size_override >= 0 ? static_cast<std::size_t>(size_override) : body.size();
  std::vector<std::uint8_t> out{type, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The short form starts with its own 16-bit size, which doubles as the block's size field, so only
// the type byte 3 goes in front. That size counts 9 header bytes plus the body: body_len 20 gives
// size 29 and a block of 32 bytes.
std::vector<std::uint8_t> i2np_block(std::size_t body_len) {
  i2np::Message m{i2np::MessageType::Data, 0x01020304, std::chrono::seconds(1'700'000'000),
                  std::vector<std::uint8_t>(body_len, 0xab)};
  auto serialized = *i2np::Message::serialize_short(m);
  std::vector<std::uint8_t> out{3};
  out.insert(out.end(), serialized.begin(), serialized.end());
  return out;
}

// The strings show header fields and lengths but not the bytes of a message, fragment or padding,
// so equal strings do not prove equal contents.
std::vector<std::string> kinds_of(const std::vector<Block>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(b.debug());
  return out;
}

TEST(BlockParse, PayloadsThatParse) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::vector<std::string> blocks;
  };
  // Sizes decide where the next block starts, even when the fields need less: the second case
  // declares 10 bytes, uses 4 for the timestamp and still finds the padding 13 bytes in. In a
  // follow-on block the low bit of the first byte means last and the rest is the number, so 0x07
  // is 3 and last, 0x06 is 3 and not last. ACK ranges are byte pairs after 5 fixed bytes; a size
  // of 8 leaves 3 bytes, which is odd, so the ranges are dropped but the block is kept.
  const Case cases[] = {
      {"date time", block_bytes(0, {0x65, 0x53, 0xf1, 0x00}), {"Block::DateTime { timestamp: 1700000000 }"}},
      {"date time with a longer size is one block of 3 + size",
       concat({block_bytes(0, {0, 0, 0, 5, 9, 9, 9, 9, 9, 9}), block_bytes(254, {1, 2})}),
       {"Block::DateTime { timestamp: 5 }", "Block::Padding { padding_len: 2 }"}},
      {"peer test skipped, then i2np", concat({block_bytes(10, {1, 2, 3, 4, 5}), i2np_block(20)}),
       {"Unsupported", "Block::I2NP { message: Message { message_type: Data, message_id: 16909060, expiration: "
                       "1700000000000ms } }"}},
      {"undefined block types are skipped",
       concat({block_bytes(14, {1}), block_bytes(22, {}), block_bytes(200, {1, 2, 3}), block_bytes(255, {7}),
               block_bytes(0, {0, 0, 0, 1})}),
       {"Unsupported", "Unsupported", "Unsupported", "Unsupported", "Block::DateTime { timestamp: 1 }"}},
      {"ack without ranges", block_bytes(12, {0, 0, 0, 7, 3}), {"Block::Ack { ack_through: 7, num_acks: 3, ranges: [] }"}},
      {"ack with two ranges", block_bytes(12, {0, 0, 1, 0, 2, 1, 2, 3, 4}),
       {"Block::Ack { ack_through: 256, num_acks: 2, ranges: [(1, 2), (3, 4)] }"}},
      {"ack with an odd range count keeps no ranges and moves on",
       concat({block_bytes(12, {0, 0, 0, 9, 1, 5, 6, 7}), block_bytes(21, {4})}),
       {"Block::Ack { ack_through: 9, num_acks: 1, ranges: [] }", "Block::Congestion { flag: 4 }"}},
      {"follow-on 0x07 is number 3, last", block_bytes(5, {0x07, 0, 0, 0, 9, 0xaa}),
       {"Block::FollowOnFragment { last: true, message_id: 9, fragment_num: 3, fragment_len: 1 }"}},
      {"follow-on 0x06 is number 3, not last", block_bytes(5, {0x06, 0, 0, 0, 9, 0xaa, 0xbb}),
       {"Block::FollowOnFragment { last: false, message_id: 9, fragment_num: 3, fragment_len: 2 }"}},
      {"first fragment", block_bytes(4, {20, 0, 0, 0, 5, 0x65, 0x53, 0xf1, 0x00, 1, 2, 3}),
       {"Block::FirstFragment { message_type: Data, message_id: 5, expiration: 1700000000, fragment_len: 3 }"}},
      {"termination of size 12 skips 3 bytes, keeps the raw reason",
       concat({block_bytes(6, {0, 0, 0, 0, 0, 0, 1, 2, 99, 7, 7, 7}), block_bytes(254, {})}),
       {"Block::Termination { num_valid_pkts: 258, reason: 99 }", "Block::Padding { padding_len: 0 }"}},
      {"options with extra bytes", block_bytes(1, {1, 2, 3, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0xee}),
       {"Block::Options { t_min: 1, t_max: 2, r_min: 3, r_max: 4, t_dmy: 5, r_dmy: 6, t_delay: 7, r_deay: 8 }"}},
      {"new token, path blocks, first packet number",
       concat({block_bytes(17, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}), block_bytes(18, {1, 2}), block_bytes(19, {3}),
               block_bytes(20, {0, 0, 0, 4})}),
       {"Block::NewToken { expires: 1, token: 2 }", "Block::PathChallenge { challenge_len: 2 }",
        "Block::PathResponse { response_len: 1 }", "Block::FirstPacketNumber { first_pkt_num: 4 }"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocks = Block::parse_multiple(c.payload);
    // The result is dereferenced below, so a failed parse has to end the test here.
    ASSERT_TRUE(blocks);
    EXPECT_EQ(kinds_of(*blocks), c.blocks);
  }
}

// Hands out the buffers it was given, one per I2NP payload, and counts what was asked for.
struct GivenBuffers final : Block::PayloadStorage {
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<std::size_t> asked;
  // Buffers are handed out from the back, so the one added last serves the first I2NP payload.
  // Once they run out, the parser gets an empty vector without capacity and has to allocate.
  std::vector<std::uint8_t> next(std::size_t len) override {
    asked.push_back(len);
    if (buffers.empty()) return {};
    auto buffer = std::move(buffers.back());
    buffers.pop_back();
    // Clearing drops the old bytes but keeps the capacity, so a large enough buffer can be filled
    // without moving to a new address.
    buffer.clear();
    return buffer;
  }
};

TEST(BlockParse, I2npPayloadsGoIntoTheStorageGiven) {
  // The padding block sits at index 1 and needs no storage, so the I2NP blocks end up at indexes
  // 0, 2 and 3.
  const auto payload = concat({i2np_block(700), block_bytes(254, {1}), i2np_block(20), i2np_block(9)});
  const auto plain = Block::parse_multiple(payload);
  ASSERT_TRUE(plain);
  GivenBuffers storage;
  // The first payload gets a buffer with room, the second one too small, the third none.
  storage.buffers.emplace_back(4, 0x11);
  // Added last, therefore used first: its 1024 bytes cover the 700-byte payload, and the 4-byte
  // buffer then goes to the 20-byte one.
  storage.buffers.emplace_back(1024, 0x22);
  // The address must be taken before parsing, because the vector is moved out of the storage then.
  // Moving a vector keeps its heap block, so the address stays comparable.
  const auto* roomy = storage.buffers.back().data();
  std::vector<Block> blocks;
  ASSERT_TRUE(Block::parse_multiple_into(payload, blocks, &storage));
  // The lengths asked for are those of the message payloads, without the 9 header bytes, in
  // payload order.
  EXPECT_EQ(storage.asked, (std::vector<std::size_t>{700, 20, 9}));
  EXPECT_EQ(kinds_of(blocks), kinds_of(*plain));
  ASSERT_EQ(blocks.size(), 4u);
  // The messages are compared directly because their debug strings leave out the payload bytes.
  for (const std::size_t i : {0, 2, 3}) {
    EXPECT_EQ(blocks[i].get<Block::I2NP>()->message, plain->at(i).get<Block::I2NP>()->message) << i;
  }
  // The same address shows that the payload was written into the given buffer and not into a fresh
  // allocation.
  EXPECT_EQ(blocks[0].get<Block::I2NP>()->message.payload.data(), roomy);

  // A payload that fails to parse takes its buffer with it and fails the whole payload.
  auto broken = i2np_block(30);
  // Index 3 is the message type: the block type is at 0 and the size at 1 and 2.
  broken[3] = 0xff;  // no such message type
  EXPECT_FALSE(Block::parse_multiple_into(concat({i2np_block(5), broken}), blocks, &storage));
  // The vector still held four blocks from the first call, and the new payload began with a valid
  // one; a failure leaves neither behind.
  EXPECT_TRUE(blocks.empty());
}

TEST(BlockParse, PayloadsRejectedWhole) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
  };
  // Where a size is too small for the fixed fields, a padding block follows, so there are enough
  // bytes to read on and only the size check can refuse the block. Blocks of skipped types must
  // fit the payload too. An I2NP block of size 9 is all header, and a message or fragment without
  // content is refused, whereas padding of size 0 is valid in the table above.
  const Case cases[] = {
      {"empty", {}},
      {"two bytes", {0, 0}},
      {"date time size below its fixed part", concat({block_bytes(0, {0, 0, 0}), block_bytes(254, {1, 2, 3, 4})})},
      {"ack size below its fixed part", concat({block_bytes(12, {0, 0, 0}), block_bytes(254, {1, 2, 3, 4, 5})})},
      {"ack size beyond the payload", block_bytes(12, {0, 0, 0, 1, 0, 1, 1}, 40)},
      {"termination size below 9", concat({block_bytes(6, {0, 0, 0, 0, 0, 0, 0, 1}), block_bytes(254, {1, 2, 3, 4})})},
      {"padding beyond the payload", block_bytes(254, {1, 2}, 3)},
      {"skipped block beyond the payload", block_bytes(7, {1, 2}, 5)},
      {"undefined block beyond the payload", block_bytes(30, {1, 2}, 5)},
      {"i2np with size 9", block_bytes(3, {20, 0, 0, 0, 1, 0, 0, 0, 1})},
      {"i2np of unknown type", concat({{3}, {0, 11, 99, 0, 0, 0, 1, 0, 0, 0, 1, 0xaa, 0xbb}})},
      {"first fragment of unknown type", block_bytes(4, {99, 0, 0, 0, 5, 0, 0, 0, 0, 1})},
      {"empty first fragment", block_bytes(4, {20, 0, 0, 0, 5, 0, 0, 0, 0})},
      {"empty follow-on fragment", block_bytes(5, {1, 0, 0, 0, 5, 9, 9}, 5)},
      {"empty router info", block_bytes(2, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0)},
      {"malformed router info", block_bytes(2, {0, 1, 9, 9, 9, 9})},
      {"valid blocks then a broken one", concat({block_bytes(0, {0, 0, 0, 1}), block_bytes(254, {1}, 9)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Block::parse_multiple(c.payload));
  }
}

// Every cut of a valid payload inside a block is refused without reading past the cut.
TEST(BlockParse, EveryTruncationInsideABlockFails) {
  // The blocks take 7, 42, 10, 10, 12 and 6 bytes, 87 in all.
  const auto payload = concat({block_bytes(0, {0, 0, 0, 1}), i2np_block(30), block_bytes(12, {0, 0, 0, 7, 1, 2, 3}),
                               block_bytes(5, {0x05, 0, 0, 0, 1, 9, 9}), block_bytes(6, {0, 0, 0, 0, 0, 0, 0, 1, 2}),
                               block_bytes(254, {4, 4, 4})});
  // Without this check a payload that was broken from the start would let the loop below pass for
  // the wrong reason.
  ASSERT_TRUE(Block::parse_multiple(payload));
  std::vector<std::size_t> boundaries;
  // Steps from header to header by 3 plus the big-endian size, which gives the block starts 0, 7,
  // 49, 59, 69 and 81.
  for (std::size_t pos = 0; pos < payload.size();) {
    boundaries.push_back(pos);
    pos += 3 + ((payload[pos + 1] << 8) | payload[pos + 2]);
  }
  for (std::size_t len = 1; len < payload.size(); ++len) {
    // A cut at a block start leaves only complete blocks, which is a valid payload, so those
    // lengths are left out.
    if (std::find(boundaries.begin(), boundaries.end(), len) != boundaries.end()) continue;
    // Each cut gets its own vector of exactly len bytes, so a read past the cut would leave the
    // vector's contents instead of quietly finding the rest of the payload.
    std::vector<std::uint8_t> cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_FALSE(Block::parse_multiple(cut)) << len;
  }
}

TEST(BlockParse, RouterInfoFlags) {
  const auto router = testing::make_router(3);
  // Only the flag byte varies; the router info behind it is the same valid one each time, so
  // differing results come from the flag alone.
  auto body = [&](std::uint8_t flag) {
    std::vector<std::uint8_t> b{flag, 1};
    b.insert(b.end(), router.bytes.begin(), router.bytes.end());
    return block_bytes(2, b);
  };
  {
    korvalen_base::log::CaptureLogs logs;
    auto blocks = Block::parse_multiple(body(0));
    ASSERT_TRUE(blocks);
    ASSERT_TRUE((*blocks)[0].is<Block::RouterInfo>());
    EXPECT_EQ(to_hex((*blocks)[0].get<Block::RouterInfo>()->router_info.identity.hash()),
              to_hex(router.info.identity.hash()));
    EXPECT_TRUE(logs.events().empty());
  }
  {
    // Each capture lives in its own scope, so the counts start from zero for every flag value.
    korvalen_base::log::CaptureLogs logs;
    EXPECT_TRUE(Block::parse_multiple(body(1)));
    EXPECT_EQ(logs.count("ignoring flood request for received router info"), 1u);
  }
  {
    korvalen_base::log::CaptureLogs logs;
    // Flag 3 sets both low bits. The flood bit alone only logs a warning, as flag 1 showed, so it
    // is the gzip bit that makes the parse fail, and both warnings appear.
    EXPECT_FALSE(Block::parse_multiple(body(3)));
    EXPECT_EQ(logs.count("ignoring flood request for received router info"), 1u);
    EXPECT_EQ(logs.count("ignoring gzip-compressed router info"), 1u);
  }
}

TEST(BlockParse, WarningsNameTheBlock) {
  korvalen_base::log::CaptureLogs logs;
  // Type 16 has a name and is logged by it, type 40 has none and is logged as a number. The ACK
  // body has 8 bytes, 5 of them fixed, which leaves the odd count of 3. None of the three fails
  // the payload.
  ASSERT_TRUE(Block::parse_multiple(concat({block_bytes(16, {1}), block_bytes(40, {}), block_bytes(12, {0, 0, 0, 1, 0, 1, 1, 1})})));
  EXPECT_EQ(logs.find("ignoring block")->field("block_type"), "RelayTag");
  EXPECT_EQ(logs.find("unrecognized ssu2 block type")->field("block_type"), "40");
  EXPECT_EQ(logs.find("invalid nack/ack range count")->field("num_ranges"), "3");
}

TEST(BlockSerialize, WritableKindsRoundTrip) {
  // Reads as type 0c, size 0007, ack through 00000005, 02 acks and the range 01 02.
  EXPECT_EQ(to_hex(Block::serialize(Block{Block::Ack{5, 2, {{1, 2}}}})), "0c000700000005020102");
  EXPECT_EQ(to_hex(Block::serialize(Block{Block::DateTime{0x01020304}})), "00000401020304");
  EXPECT_EQ(to_hex(Block::serialize(Block{Block::Padding{{9, 8}}})), "fe00020908");
  const auto v4 = *korvalen_base::net::SocketAddr::parse("10.1.2.3:4660");
  // The port comes before the address, both big-endian: 4660 is 0x1234. The size is 2 + 4 = 6 for
  // IPv4 and 2 + 16 = 18, or 0x12, for IPv6.
  EXPECT_EQ(to_hex(Block::serialize(Block{Block::Address{v4}})), "0d000612340a010203");
  const auto v6 = *korvalen_base::net::SocketAddr::parse("[2001:db8::1]:80");
  EXPECT_EQ(to_hex(Block::serialize(Block{Block::Address{v6}})), "0d0012005020010db8000000000000000000000001");

  const Block blocks[] = {Block{Block::DateTime{77}}, Block{Block::Ack{1000, 255, {{0, 3}, {255, 1}}}},
                          Block{Block::Padding{{1, 2, 3}}}};
  std::vector<std::uint8_t> payload;
  // serialize_into appends to the vector, so the three blocks become one payload.
  for (const auto& b : blocks) b.serialize_into(payload);
  auto parsed = Block::parse_multiple(payload);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*parsed)[i].debug(), blocks[i].debug());
}

// Congestion blocks can be parsed but not written: serializing one ends the process, so the call
// runs in a death test's child process.
TEST(BlockSerializeDeath, OtherKindsAreInvariantViolations) {
  EXPECT_DEATH(Block::serialize(Block{Block::Congestion{1}}),
               "not yet implemented: unsupported block type: Block::Congestion");
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
