/*
 * Checks the text of a single log line, from timestamp to trailing newline. Lines are built by
 * append_line, which takes either a wall-clock instant or a Stamp of elapsed time and host. The
 * tests compare the whole line where the time is fixed and match a pattern where it comes from the
 * clock. They also hold the formatter to one line per event, whatever characters the message,
 * fields or host contain.
 */
#include "korvalen-base/log/format.hpp"

#include <regex>
#include <vector>

#include <gtest/gtest.h>

namespace {

using korvalen_base::log::Event;
using korvalen_base::log::Field;
using korvalen_base::log::Level;

std::string line_for(Level level, std::string_view message, const std::vector<Field>& fields, bool colour) {
  std::string out;
  const Event event{level, "korvalen::router", message, fields};
  korvalen_base::log::append_line(out, event, std::chrono::system_clock::now(), colour);
  return out;
}

TEST(Format, TimestampIsLocalTimeWithMilliseconds) {
  std::string out;
  korvalen_base::log::append_timestamp(out, std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(out, std::regex(R"([0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3})"))) << out;

  // The milliseconds are the sub-second part of the instant, zero-padded.
  const auto whole = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // append_timestamp adds to the string, so the earlier text must go before offsets are taken.
  out.clear();
  korvalen_base::log::append_timestamp(out, whole + std::chrono::milliseconds(7));
  // Skips the eight characters of HH:MM:SS. Seven milliseconds must print as 007, not 7.
  EXPECT_EQ(out.substr(8), ".007");
}

TEST(Format, PlainLineLayout) {
  const std::vector<Field> fields{{"router_id", "AbCdEfGh"}, {"num_routers", "24"}};
  const std::string line = line_for(Level::Info, "starting korvalen", fields, false);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d\d:\d\d:\d\d\.\d{3}  INFO korvalen::router: starting korvalen router_id=AbCdEfGh num_routers=24\n)")))
      << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(Format, LevelsAreRightAlignedInFiveColumns) {
  const struct {
    Level level;
    const char* text;
  } cases[] = {{Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
               {Level::Warn, " WARN"}, {Level::Error, "ERROR"}};
  // The timestamp fills columns 0 to 11, so seven characters from 12 are a space, the five-column
  // level and another space.
  for (const auto& c : cases) EXPECT_EQ(line_for(c.level, "m", {}, false).substr(12, 7), std::string(" ") + c.text + " ");
}

TEST(Format, ColouredLineCarriesEscapesAroundTheSameText) {
  const std::vector<Field> fields{{"error", "timeout"}};
  const std::string line = line_for(Level::Warn, "failed", fields, true);
  // The colour wraps the padded level, including its leading space. For fields only the name is
  // styled, so the reset comes before the equals sign.
  EXPECT_NE(line.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << line;
  EXPECT_NE(line.find("\x1b[3merror\x1b[0m"), std::string::npos) << line;
  const std::string stripped = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
  EXPECT_TRUE(std::regex_match(stripped, std::regex(R"(\d\d:\d\d:\d\d\.\d{3}  WARN korvalen::router: failed error=timeout\n)")))
      << stripped;
}

TEST(Format, StampedLinesCarryElapsedTimeAndHost) {
  using namespace std::chrono_literals;
  // The cases cover truncation (999 ms and 999 us stays .999 instead of rounding up to the next
  // hour), hours growing past two digits, and negative times clamped to zero.
  const struct {
    std::chrono::nanoseconds time;
    const char* stamp;
  } cases[] = {{0ns, "00:00:00.000"}, {1500ms, "00:00:01.500"}, {59min + 59s + 999ms + 999us, "00:59:59.999"},
               {123h + 4min + 5s + 60ms, "123:04:05.060"}, {-3s, "00:00:00.000"}};
  const std::vector<Field> fields{{"n", "1"}};
  const Event event{Level::Warn, "korvalen::router", "hello", fields};
  for (const auto& c : cases) {
    std::string out;
    korvalen_base::log::append_line(out, event, korvalen_base::log::Stamp{c.time, "10.0.0.7"}, false);
    EXPECT_EQ(out, std::string(c.stamp) + " 10.0.0.7  WARN korvalen::router: hello n=1\n");
  }
  // A host name cannot forge a line either.
  std::string out;
  korvalen_base::log::append_line(out, event, korvalen_base::log::Stamp{0ns, "a\nb"}, false);
  // The first newline found must be the final character, so the one inside the host was not
  // written raw.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST(Format, ControlCharactersAreEscaped) {
  const std::vector<Field> fields{{"host", "evil\n12:00:00.000 ERROR forged\x1b[2J"}};
  // Colour is on, so the line holds genuine escape sequences. The checks therefore look for the
  // escaped spelling of the input, not for the absence of ESC.
  const std::string line = line_for(Level::Info, "bad\rmessage\t\x7f", fields, true);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_NE(line.find("bad\\rmessage\\t\\x7f"), std::string::npos) << line;
  EXPECT_NE(line.find("evil\\n12:00:00.000 ERROR forged\\x1b[2J"), std::string::npos) << line;
}

}  // namespace
