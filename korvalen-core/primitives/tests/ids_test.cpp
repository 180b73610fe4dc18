/*
 * Checks the small identifier types: how they print, compare, hash, copy and move, and how a
 * router id is rebuilt from stored text. hash_bytes gives the tests predictable 32-byte input, and
 * the expectations then hold the id's text, short form and raw bytes against one another. The text
 * is base64, so 32 bytes give 44 characters ending in one '=', and the short form is the first 8
 * of them.
 */
#include <array>
#include <numeric>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/primitives/message_id.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"

namespace {

using namespace korvalen_core::primitives;

// Counts up from start and wraps past 0xff: a start of 0xf0 gives 0xf0 to 0xff, then 0x00 to 0x0f.
std::array<std::uint8_t, 32> hash_bytes(std::uint8_t start) {
  std::array<std::uint8_t, 32> bytes;
  std::iota(bytes.begin(), bytes.end(), start);
  return bytes;
}

TEST(Ids, TunnelAndMessageIds) {
  EXPECT_EQ(TunnelId(1234).to_string(), "1234");
  EXPECT_EQ(TunnelId(1234).debug(), "TunnelId(1234)");
  EXPECT_EQ(MessageId(4294967295u).debug(), "MessageId(4294967295)");
  EXPECT_EQ(fmt::format("{}", TunnelId(7)), "7");
  EXPECT_LT(TunnelId(1), TunnelId(2));
  EXPECT_EQ(std::unordered_set<MessageId>({MessageId(1), MessageId(1)}).size(), 1u);
}

TEST(Ids, RouterIdRoundTripAndForms) {
  const auto bytes = hash_bytes(0xf0);
  const RouterId id = RouterId::from(bytes);
  EXPECT_EQ(id.text().size(), 44u);
  EXPECT_EQ(id.text().back(), '=');
  EXPECT_EQ(id.to_vec(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(id.to_bytes(), bytes);
  EXPECT_EQ(id.to_string(), id.text().substr(0, 8));
  EXPECT_EQ(fmt::format("{}", id), id.text().substr(0, 8));
  EXPECT_EQ(id.debug(), "RouterId(\"" + id.text() + "\")");

  const RouterId copy = id;
  // Compares addresses, not contents, so a copy that duplicated the string would fail here.
  EXPECT_EQ(&copy.text(), &id.text()) << "copies share the text";
  EXPECT_EQ(RouterId::from(bytes), id);
  EXPECT_NE(RouterId::from(hash_bytes(0)), id);
  // The two ids are built separately, so the hash has to follow the value and not the address of
  // the shared text.
  EXPECT_EQ(std::hash<RouterId>{}(RouterId::from(bytes)), std::hash<RouterId>{}(id));
}

TEST(Ids, RouterIdFromStoredText) {
  const RouterId id = RouterId::from(hash_bytes(3));
  const auto restored = RouterId::from_text(id.text());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(*restored, id);
  EXPECT_FALSE(RouterId::from_text("AAAA").has_value());  // 3 bytes
  // The length stays at 44, but without the '=' padding that many characters would stand for 33
  // bytes.
  EXPECT_FALSE(RouterId::from_text(id.text().substr(0, 43) + "+").has_value());
  EXPECT_FALSE(RouterId::from_text("").has_value());
}

TEST(Ids, DestinationIdDisplay) {
  const DestinationId id = DestinationId::from(hash_bytes(9));
  EXPECT_EQ(id.text().size(), 44u);
  EXPECT_EQ(id.to_string(), id.text().substr(0, 8));
  EXPECT_EQ(id.to_vec().size(), 32u);
  EXPECT_EQ(id.debug(), "DestinationId(\"" + id.text() + "\")");
  // Made from fewer than 6 bytes, the whole text is shown.
  const std::vector<std::uint8_t> short_hash = {1, 2, 3};
  // Three bytes encode to just 4 characters, so the short form must not assume that 8 exist.
  EXPECT_EQ(DestinationId::from(short_hash).to_string(), "AQID");
}

}  // namespace

TEST(Ids, MovedFromIdsStayUsable) {
  std::array<std::uint8_t, 32> bytes{};
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{3});
  auto router = RouterId::from(bytes);
  auto taken = std::move(router);
  EXPECT_EQ(router, taken);  // NOLINT(bugprone-use-after-move): the source stays valid on purpose
  EXPECT_EQ(router.text().size(), 44u);

  auto destination = DestinationId::from(bytes);
  auto moved = std::move(destination);
  EXPECT_EQ(destination.to_string(), moved.to_string());  // NOLINT(bugprone-use-after-move)
}
