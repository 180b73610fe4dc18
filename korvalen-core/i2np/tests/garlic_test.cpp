/*
 * Checks the garlic message codec from both sides: a message made by the builder must parse back
 * block for block, and blocks assembled by hand probe sizes, unsupported types and logging. The
 * helpers produce the type, size and body framing, and can state a false size. Besides success or
 * failure, the tests fix how many blocks survive, because unsupported blocks are dropped without
 * failing the message.
 */
#include "korvalen-core/i2np/garlic.hpp"

#include <gtest/gtest.h>

#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::i2np::garlic {
namespace {

using korvalen_base::log::CaptureLogs;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The header is one type byte and a big-endian 16-bit size. Passing a size overrides the real one,
// so that a block can claim more bytes than it has.
Bytes block(std::uint8_t type, Bytes body, std::optional<std::uint16_t> size = std::nullopt) {
  const std::uint16_t n = size.value_or(static_cast<std::uint16_t>(body.size()));
  Bytes out{type, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A local clove carrying `body`, type Data, id 5, expiration 100.
Bytes local_clove(Bytes body) {
  // Flag, type, four-byte id and four-byte expiration make 10 bytes, so the block size is 10 plus
  // the body length.
  Bytes clove{0x00, 20, 0, 0, 0, 5, 0, 0, 0, 100};
  clove.insert(clove.end(), body.begin(), body.end());
  return block(11, clove);
}

TEST(Garlic, BuildParseRoundTrip) {
  std::array<std::uint8_t, 32> hash;
  hash.fill(0x33);
  std::array<std::uint8_t, 32> key_bytes;
  key_bytes.fill(0x44);
  const crypto::StaticPublicKey key(key_bytes);
  const Bytes body = {1, 2, 3, 4};
  const std::vector<DeliveryInstructions> deliveries = {
      DeliveryInstructions::local(), DeliveryInstructions::destination(hash), DeliveryInstructions::router(hash),
      DeliveryInstructions::tunnel(hash, primitives::TunnelId(77))};
  // Covers forward keys with and without key bytes and with either flag value, then reverse keys
  // in both forms, since presence of the key changes the block's length.
  const std::vector<NextKeyKind> next_keys = {ForwardKey{1, key, false}, ForwardKey{2, key, true},
                                              ForwardKey{3, std::nullopt, true}, ReverseKey{4, key},
                                              ReverseKey{5, std::nullopt}};
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> acks = {{1, 2}, {3, 4}, {65535, 0}};

  // The date-time block takes 3 + 4 = 7 bytes, which puts the flag byte of the first clove at
  // offset 7 + 3 = 10, the one checked below.
  auto builder = GarlicMessageBuilder().with_date_time(1'700'000'000);
  for (const auto& d : deliveries) {
    builder = std::move(builder).with_garlic_clove(MessageType::DatabaseStore, primitives::MessageId(9), 1234s, d, body);
  }
  for (const auto& k : next_keys) builder = std::move(builder).with_next_key(k);
  const auto bytes = std::move(builder).with_ack(acks).with_ack_request().build();
  ASSERT_TRUE(bytes);

  const auto parsed = GarlicMessage::parse(*bytes);
  ASSERT_TRUE(parsed);
  // The blocks are expected in the order in which the builder was called, and the size check
  // leaves no room for an extra padding block.
  std::vector<GarlicMessageBlock> expected = {block::DateTime{1'700'000'000}};
  for (const auto& d : deliveries) {
    expected.push_back(block::GarlicClove{MessageType::DatabaseStore, primitives::MessageId(9), 1234s, d, body});
  }
  for (const auto& k : next_keys) expected.push_back(block::NextKey{k});
  expected.push_back(block::Ack{acks});
  expected.push_back(block::AckRequest{});
  ASSERT_EQ(parsed->blocks.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // Must stay fatal: std::get below throws if the two variants hold different alternatives.
    ASSERT_EQ(parsed->blocks[i].index(), expected[i].index());
    if (!std::holds_alternative<block::Padding>(expected[i])) {
      std::visit(
          [&](const auto& want) {
            using T = std::decay_t<decltype(want)>;
            // std::visit instantiates this lambda for the padding alternative too, so the runtime
            // test above cannot keep the comparison from being compiled for it.
            if constexpr (!std::is_same_v<T, block::Padding>) {
              EXPECT_TRUE(std::get<T>(parsed->blocks[i]) == want);
            }
          },
          expected[i]);
    }
  }
  // Flag bytes as written: Destination 0x20, Router 0x40, Tunnel 0x60.
  EXPECT_EQ((*bytes)[7 + 3], 0x00);
  // Converting to the owning form and borrowing again must give back equal instructions.
  const auto owned = DeliveryInstructions::tunnel(hash, primitives::TunnelId(77)).to_owned();
  EXPECT_EQ(owned.borrow(), DeliveryInstructions::tunnel(hash, primitives::TunnelId(77)));
}

TEST(Garlic, BlocksAreCutAtTheirDeclaredSize) {
  struct Case {
    const char* name;
    Bytes input;
    std::optional<std::size_t> blocks;
    const char* message;
  };
  // The block count leaves out skipped blocks, and an empty optional means that the whole message
  // is refused. An unsupported type is skipped, but an encrypted or delayed clove fails the
  // message, even after a good clove. Sizes matter per type: an ack holds four-byte pairs, so 0 is
  // fine and 6 is not; a clove needs at least its 10 header bytes; a date-time needs 4 and ignores
  // the rest.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt, nullptr},
      {"date time size 7 skips its extra bytes", concat({block(0, {0, 0, 0, 1, 9, 9, 9}), local_clove({})}), 2,
       nullptr},
      {"date time too small", block(0, {0, 0, 1}), std::nullopt, nullptr},
      {"ack of 6", block(8, {0, 1, 0, 2, 0, 3}), std::nullopt, nullptr},
      {"ack of 0", block(8, {}), 1, nullptr},
      {"termination between cloves", concat({local_clove({1}), block(4, {1, 2}), local_clove({2})}), 2,
       "unsupported garlic message block"},
      {"termination last", concat({local_clove({1}), block(4, {})}), 1, "unsupported garlic message block"},
      {"type 3 skipped", concat({block(3, {7}), local_clove({})}), 1, "unsupported garlic message block"},
      {"encrypted clove", concat({local_clove({}), block(11, Bytes(10, 0x80))}), std::nullopt,
       "encrypted garlic messages not supported"},
      {"delay", block(11, {0x10, 20, 0, 0, 0, 5, 0, 0, 0, 100}), std::nullopt, "delay not supproted"},
      {"clove size below its header", block(11, {0x00, 20, 0, 0, 0, 5, 0, 0, 0}), std::nullopt, nullptr},
      {"clove with unknown i2np type", block(11, {0x00, 99, 0, 0, 0, 5, 0, 0, 0, 100}), std::nullopt,
       "invalid message id"},
      {"block longer than input", block(254, {1, 2}, 3), std::nullopt, nullptr},
      {"size field cut", Bytes{254, 0}, std::nullopt, nullptr},
      {"padding", block(254, {0, 0, 0}), 1, nullptr},
      {"next key without key bytes", block(7, {0x01, 0, 1}), std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogs logs;
    const auto parsed = GarlicMessage::parse(c.input);
    ASSERT_EQ(parsed.has_value(), c.blocks.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->blocks.size(), *c.blocks);
    }
    if (c.message) {
      EXPECT_TRUE(logs.contains(c.message));
    }
  }

  CaptureLogs logs;
  // A message made up of nothing but a skipped block still parses, unlike empty input. Type 4 has
  // a name to report, while type 3 is logged as None.
  ASSERT_TRUE(GarlicMessage::parse(block(4, {})));
  EXPECT_EQ(logs.find("unsupported garlic message block")->field("parsed_message_type"), "Some(Termination)");
  logs.clear();
  ASSERT_TRUE(GarlicMessage::parse(block(3, {})));
  EXPECT_EQ(logs.find("unsupported garlic message block")->field("parsed_message_type"), "None");
  // Skipped blocks are told once per message, with their count and the first one's type, both
  // when the message parses and when a later block fails it.
  for (const bool fails : {false, true}) {
    logs.clear();
    Bytes input;
    // Types 5 and 3 alternate, so the logged type tells first from last: i = 0 writes 5 and i =
    // 999 writes 3.
    for (int i = 0; i < 1000; ++i) input = concat({input, block(i % 2 == 0 ? 5 : 3, {})});
    // The failing variant ends in a block that declares three bytes but has two.
    input = concat({input, fails ? block(254, {1, 2}, 3) : local_clove({})});
    EXPECT_EQ(GarlicMessage::parse(input).has_value(), !fails);
    ASSERT_EQ(logs.count("unsupported garlic message block"), 1u);
    EXPECT_EQ(logs.find("unsupported garlic message block")->field("num_blocks"), "1000");
    EXPECT_EQ(logs.find("unsupported garlic message block")->field("message_type"), "5");
    EXPECT_EQ(logs.find("unsupported garlic message block")->field("parsed_message_type"), "Some(Options)");
  }

  // The body of a clove ends at its block's size; the next block is read after it.
  const auto two = GarlicMessage::parse(concat({local_clove({1, 2, 3}), block(0, {0, 0, 0, 2})}));
  // The clove block declares 13 bytes, of which 10 are header and 3 body. Reading on past them
  // would swallow the date-time block.
  ASSERT_TRUE(two);
  EXPECT_EQ(std::get<block::GarlicClove>(two->blocks[0]).message_body.size(), 3u);
  EXPECT_EQ(std::get<block::DateTime>(two->blocks[1]).timestamp, 2u);
}

TEST(Garlic, SizeLimitsAndTag) {
  // The 10-byte clove header counts towards the 16-bit block size: a body of 65,526 would need
  // 65,536, while 65,525 gives exactly 65,535.
  const Bytes body(65'535 - 10 + 1);
  EXPECT_FALSE(GarlicMessageBuilder()
                   .with_garlic_clove(MessageType::Data, primitives::MessageId(1), 0s, DeliveryInstructions::local(), body)
                   .build());
  EXPECT_TRUE(GarlicMessageBuilder()
                  .with_garlic_clove(MessageType::Data, primitives::MessageId(1), 0s, DeliveryInstructions::local(),
                                     std::span(body).first(65'525))
                  .build());
  // The tag is the little-endian 64-bit value after the first four bytes, so 1 followed by zeros
  // reads as 1 and the nines play no part. Twelve bytes are the minimum.
  const Bytes tagged = {9, 9, 9, 9, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(GarlicMessage::garlic_tag(tagged), 1u);
  EXPECT_FALSE(GarlicMessage::garlic_tag(std::span(tagged).first(11)));
}

}  // namespace
}  // namespace korvalen_core::i2np::garlic
