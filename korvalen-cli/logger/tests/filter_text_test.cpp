/*
 * Checks the filter syntax, the presets and the colour switch, mostly through tables of input and
 * expected result. Expected filters are built directly from directives and compared with what init
 * makes of the text. Two tests go further: one asks a filter for the levels it resolves, the other
 * captures log events to see how a bad level word is reported.
 */
#include "korvalen-cli/logger/filter_text.hpp"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvalen-cli/logger/colour.hpp"
#include "korvalen-cli/logger/presets.hpp"
#include "korvalen-base/log/capture.hpp"

namespace {

using korvalen_cli::logger::Filter;
using korvalen_cli::logger::Level;
using Directives = std::vector<std::pair<std::string, Level>>;

// Adds the pairs in order without parsing any text, so the expected side does not depend on the
// parser under test. An empty list gives a default-constructed Filter.
Filter filter_of(const Directives& directives) {
  Filter filter;
  for (const auto& [target, level] : directives) filter.add_directive(target, level);
  return filter;
}

TEST(LevelWord, AcceptedWordsAndDigits) {
  const struct {
    const char* word;
    std::optional<Level> level;
  } cases[] = {
      {"trace", Level::Trace}, {"DEBUG", Level::Debug}, {"Info", Level::Info}, {"wArN", Level::Warn},
      {"error", Level::Error}, {"OFF", Level::Off},     {"0", Level::Off},     {"1", Level::Error},
      {"2", Level::Warn},      {"3", Level::Info},      {"4", Level::Debug},   {"+5", Level::Trace},
      {"", Level::Error},      {"6", std::nullopt},     {"-1", std::nullopt},  {"+", std::nullopt},
      {"++1", std::nullopt},   {"warning", std::nullopt}, {" info", std::nullopt}, {"tracE ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(korvalen_cli::logger::parse_level_word(c.word), c.level) << '"' << c.word << '"';
}

// In "a,b=warn,c" the bare a takes Warn from b, while c has no later item to take a level from and
// gets no directive. Text after a second "=" is ignored, a repeated target ends up with its later
// level, and "I2CP" is no preset because names are case-sensitive, so it is just a bare target.
TEST(FilterText, BuildsDirectives) {
  const struct {
    std::optional<std::string_view> text;
    Directives expected;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"korvalen::sam", {}},
      {"korvalen::sam=debug", {{"korvalen::sam", Level::Debug}}},
      {"korvalen::tunnel=debug,korvalen::sam,korvalen::streaming=trace,korvalen::ntcp2=off",
       {{"korvalen::tunnel", Level::Debug},
        {"korvalen::sam", Level::Trace},
        {"korvalen::streaming", Level::Trace},
        {"korvalen::ntcp2", Level::Off}}},
      {"a,b=warn,c", {{"a", Level::Warn}, {"b", Level::Warn}}},
      {"=debug", {{"", Level::Debug}}},
      {"korvalen::sam=debug=whatever", {{"korvalen::sam", Level::Debug}}},
      {"korvalen::sam=2", {{"korvalen::sam", Level::Warn}}},
      {"korvalen::sam=", {{"korvalen::sam", Level::Error}}},
      {"korvalen::sam=trace,korvalen::sam=warn", {{"korvalen::sam", Level::Warn}}},
      {"I2CP", {}},
      {"i2cp",
       {{"korvalen::destination", Level::Trace}, {"korvalen::i2cp", Level::Trace}, {"korvalen::tunnel::pool", Level::Off}}},
      {"sam",
       {{"korvalen::sam", Level::Trace},
        {"korvalen::streaming", Level::Trace},
        {"korvalen::destination", Level::Trace},
        {"korvalen::sam-client", Level::Trace},
        {"korvalen::tunnel::pool", Level::Off},
        {"korvalen::client-tunnel", Level::Trace}}},
      {"transit",
       {{"korvalen::tunnel::pool", Level::Off},
        {"korvalen::tunnel::transit", Level::Trace},
        {"korvalen::transport-manager", Level::Debug}}},
      // A word that is no level drops its pending targets and nothing else.
      {"a,b=loud,c=debug", {{"c", Level::Debug}}},
  };
  for (const auto& c : cases) {
    const Filter filter = korvalen_cli::logger::init(c.text);
    EXPECT_EQ(filter, filter_of(c.expected)) << c.text.value_or("<absent>");
    // Directives leave the default level alone, even "=debug", whose empty target is a directive
    // of its own.
    EXPECT_EQ(filter.default_level(), Level::Info);
  }
}

// The router target has no directive and falls to the empty one; the named directive for ntcp2
// wins over it.
TEST(FilterText, EmptyTargetDirectiveCoversEveryTarget) {
  const Filter filter = korvalen_cli::logger::init("=debug,korvalen::ntcp2=off");
  EXPECT_EQ(filter.level_for("korvalen::router"), Level::Debug);
  EXPECT_EQ(filter.level_for("korvalen::ntcp2"), Level::Off);
}

TEST(FilterText, InvalidLevelIsReportedNotFatal) {
  // Has to exist before init runs, because the warning is logged during parsing.
  korvalen_base::log::CaptureLogs logs;
  (void)korvalen_cli::logger::init("korvalen::sam,korvalen::i2cp=verbose");
  const auto event = logs.find("invalid log level, directives ignored");
  // Ends the test when the event is missing, since the lines below dereference it.
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->level, Level::Warn);
  EXPECT_EQ(event->field("level"), "verbose");
  // Both targets waiting for the bad word appear in one event, joined by a comma.
  EXPECT_EQ(event->field("targets"), "korvalen::sam,korvalen::i2cp");
}

// Colour goes off only for a value that is non-empty and valid UTF-8. Its meaning is not looked
// at, so "0" disables colour just as "1" does.
TEST(Colour, NoColorVariable) {
  const struct {
    const char* value;
    bool colour;
  } cases[] = {
      {nullptr, true}, {"", true}, {"1", false}, {"0", false}, {"yes please", false},
      {"\xc3\xa9", false},  // valid UTF-8
      {"\xff", true},       // not valid UTF-8: counts as unset
      {"\xc0\xaf", true},   // overlong
      {"\xed\xa0\x80", true},  // surrogate
      {"\xe2\x82", true},   // truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvalen_cli::logger::colour_enabled(c.value), c.colour) << (c.value ? c.value : "<unset>");
  }
}

}  // namespace
