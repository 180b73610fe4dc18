/*
 * Pins down how Str behaves on the wire and in memory. Parsing and serializing are checked around
 * the 255-byte limit that a one-byte length prefix imposes, and refused input is matched against
 * the log event it leaves. The later tests check that the static and allocated forms count as the
 * same value, and that copies share one buffer.
 */
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "korvalen-core/primitives/string.hpp"
#include "korvalen-base/log/capture.hpp"

namespace {

using korvalen_core::Error;
using korvalen_core::primitives::Str;
using korvalen_base::log::CaptureLogs;
using Bytes = std::vector<std::uint8_t>;

struct FrameCase {
  Bytes input;
  std::optional<std::string> text;  // none: refused
  Bytes rest;
};

// The prefix counts bytes, not characters: 0x02 takes both bytes of the accented letter, and the
// 0xff behind it is handed back unparsed although it is not valid UTF-8.
TEST(Str, ParseFrame) {
  const std::vector<FrameCase> cases = {
      {{0x00}, "", {}},
      {{}, std::nullopt, {}},
      {{0x05, 'a', 'b', 'c'}, std::nullopt, {}},
      {{0x01, 'a', 'b', 'c'}, "a", {'b', 'c'}},
      {{0x04, 'c', 'a', 'p', 's'}, "caps", {}},
      {{0x02, 0xc3, 0xa9, 0xff}, "\xc3\xa9", {0xff}},
  };
  for (const auto& c : cases) {
    const auto parsed = Str::parse_frame(c.input);
    // Compared first, so a refused case can skip the checks that dereference the result.
    ASSERT_EQ(parsed.has_value(), c.text.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->value.view(), *c.text);
    EXPECT_FALSE(parsed->value.is_static());
    EXPECT_EQ(Bytes(parsed->rest.begin(), parsed->rest.end()), c.rest);
  }

  // A full 255-byte text.
  Bytes longest(256, 'x');
  // One prefix byte plus 255 bytes of text fill the 256-byte buffer.
  longest[0] = 255;
  const auto parsed = Str::parse_frame(longest);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->value.size(), 255u);
}

// The offsets count from the start of the text, not the prefix. In the second case 'a' is valid
// and the input ends inside the next character, giving 1 and None; in the last, three good bytes
// precede 'x', giving Some(3).
TEST(Str, InvalidUtf8IsRefusedWithWarning) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{0x02, 0xc3, 0x28}, "Utf8Error { valid_up_to: 0, error_len: Some(1) }"},
      {{0x03, 'a', 0xe2, 0x82}, "Utf8Error { valid_up_to: 1, error_len: None }"},
      {{0x02, 0xc0, 0x80}, "Utf8Error { valid_up_to: 0, error_len: Some(1) }"},  // overlong
      {{0x03, 0xed, 0xa0, 0x80}, "Utf8Error { valid_up_to: 0, error_len: Some(1) }"},  // surrogate
      {{0x04, 0xf4, 0x90, 0x80, 0x80}, "Utf8Error { valid_up_to: 0, error_len: Some(1) }"},  // > U+10FFFF
      {{0x04, 0xf0, 0x9f, 0x98, 'x'}, "Utf8Error { valid_up_to: 0, error_len: Some(3) }"},
  };
  for (const auto& [input, error] : cases) {
    // Created anew for each input and before the parse, so an event from an earlier case cannot
    // satisfy this one.
    CaptureLogs logs;
    EXPECT_FALSE(Str::parse_frame(input).has_value());
    const auto event = logs.find("failed to parse `Str`");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->target, "korvalen::primitives");
    EXPECT_EQ(event->field("error"), error);
  }
}

TEST(Str, TryFromLimit) {
  EXPECT_TRUE(Str::try_from(std::string(255, 'a')).ok());
  CaptureLogs logs;
  const auto refused = Str::try_from(std::string(256, 'a'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error(Error::InvalidData{}));
  const auto event = logs.find("string is too large");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->field("len"), "256");
}

TEST(Str, SerializeChecksLength) {
  // Empty text still has a wire form, the lone zero prefix.
  EXPECT_EQ(Str().serialize().value(), Bytes{0x00});
  EXPECT_EQ(Str::from_static("caps").serialize().value(), (Bytes{0x04, 'c', 'a', 'p', 's'}));
  EXPECT_EQ(Str::from(std::string(255, 'z')).serialize().value().size(), 256u);
  // The unchecked constructor can hold a longer text, but it has no wire form.
  const auto too_long = Str::from(std::string(256, 'z')).serialize();
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), Error(Error::InvalidData{}));
}

TEST(Str, EqualityOrderingHashingAcrossForms) {
  const Str fixed = Str::from_static("netId");
  const Str owned = Str::from(std::string("netId"));
  EXPECT_TRUE(fixed.is_static());
  EXPECT_FALSE(owned.is_static());
  EXPECT_EQ(fixed, owned);
  // Equal keys must hash alike, or the lookup below with the static form would miss the entry
  // stored under the allocated one.
  EXPECT_EQ(std::hash<Str>{}(fixed), std::hash<Str>{}(owned));
  std::unordered_map<Str, int> map;
  map[owned] = 7;
  EXPECT_EQ(map.at(fixed), 7);

  EXPECT_LT(Str::from_static("a"), Str::from_static("ab"));
  EXPECT_LT(Str::from_static("ab"), Str::from_static("b"));
  // 'z' is 0x7a and the other text starts with 0xc3, which as a signed char would be negative and
  // sort first.
  EXPECT_LT(Str::from_static("z"), Str::from_static("\xc3\xa9"));  // unsigned bytes

  EXPECT_EQ(fixed.to_string(), "netId");
  // Only the debug text reveals which form is held.
  EXPECT_EQ(fixed.debug(), "Static(\"netId\")");
  EXPECT_EQ(owned.debug(), "Allocated(\"netId\")");
  EXPECT_EQ(fmt::format("{}", owned), "netId");
}

TEST(Str, CopiesShareAndMovesLeaveEmpty) {
  Str original = Str::from(std::string("shared text"));
  const Str copy = original;
  // Equal pointers show that the text itself was not duplicated.
  EXPECT_EQ(copy.data(), original.data());
  Str moved = std::move(original);
  EXPECT_EQ(moved.data(), copy.data());
  EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
}

}  // namespace
