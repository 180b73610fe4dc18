/*
 * Builds a log line by appending to the caller's string, which is never cleared here. Both
 * append_line overloads write their own prefix, either local wall time or elapsed time and host,
 * and then share append_rest for everything up to the line feed. Text taken from the event or the
 * stamp goes through append_escaped, so the only raw line feed is the closing one and the only raw
 * terminal sequences are the style constants, which are left out when colour is off.
 */
#include "korvalen-base/log/format.hpp"

#include <ctime>

namespace korvalen_base::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "  OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return "";
}

// Keeps the last two decimal digits: 7 gives "07" and 123 gives "23". The value must not be
// negative, or the characters would not be digits.
void append_two_digits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

bool needs_escape(char c) {
  // Where plain char is signed, UTF-8 bytes from 0x80 up would compare below 0x20 and be escaped
  // without this conversion.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// Copies ordinary text in runs: run_start is the first byte not yet written, and each control
// character moves it one past itself. For "ab", a line feed and "cd", this appends "ab", the
// two-character escape, and then "cd" after the loop.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!needs_escape(c)) continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        // Byte 0x1b splits into 1 and b. The array has no terminating zero, so its size is exactly
        // the four characters to append.
        const char escape[] = {'\\', 'x', hex[byte >> 4], hex[byte & 0xf]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
}

void append_styled(std::string& out, std::string_view style, std::string_view text, bool colour) {
  if (colour) out += style;
  append_escaped(out, text);
  if (colour) out += kReset;
}

// "%H:%M:%S%.3f" of a duration (hours beyond 99 keep their digits).
void append_elapsed(std::string& out, std::chrono::nanoseconds elapsed) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A negative duration prints as zero, which keeps the digit arithmetic below valid.
  const auto total = millis < 0 ? 0 : millis;
  const auto hours = total / 3'600'000;
  // For 123 hours this writes "1" and the next line "23", since append_two_digits would drop the
  // hundreds.
  if (hours >= 100) out += std::to_string(hours / 100);
  append_two_digits(out, static_cast<int>(hours % 100));
  out.push_back(':');
  append_two_digits(out, static_cast<int>(total / 60'000 % 60));
  out.push_back(':');
  append_two_digits(out, static_cast<int>(total / 1000 % 60));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + total % 1000 / 100));
  append_two_digits(out, static_cast<int>(total % 100));
}

// The level, target, message and fields, and the line feed.
void append_rest(std::string& out, const Event& event, bool colour) {
  if (colour) out += level_colour(event.level);
  out += level_text(event.level);
  if (colour) out += kReset;
  out.push_back(' ');
  append_styled(out, kDim, event.target, colour);
  if (colour) out += kDim;
  out.push_back(':');
  if (colour) out += kReset;
  out.push_back(' ');
  append_escaped(out, event.message);
  for (const auto& f : event.fields) {
    out.push_back(' ');
    append_styled(out, kItalic, f.name, colour);
    append_styled(out, kDim, "=", colour);
    append_escaped(out, f.value);
  }
  out.push_back('\n');
}

}  // namespace

void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // Rounding down instead of towards zero keeps the remainder between 0 and 999 ms even before the
  // epoch: -0.25 s becomes second -1 plus 750 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const std::time_t as_time_t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  // If the conversion fails, the time reads 00:00:00 with the real milliseconds.
  if (localtime_r(&as_time_t, &local) == nullptr) local = std::tm{};
  append_two_digits(out, local.tm_hour);
  out.push_back(':');
  append_two_digits(out, local.tm_min);
  out.push_back(':');
  append_two_digits(out, local.tm_sec);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + millis / 100));
  append_two_digits(out, static_cast<int>(millis % 100));
}

void append_line(std::string& out, const Event& event, std::chrono::system_clock::time_point when, bool colour) {
  if (colour) out += kDim;
  append_timestamp(out, when);
  if (colour) out += kReset;
  out.push_back(' ');
  append_rest(out, event, colour);
}

void append_line(std::string& out, const Event& event, const Stamp& stamp, bool colour) {
  if (colour) out += kDim;
  append_elapsed(out, stamp.time);
  out.push_back(' ');
  append_escaped(out, stamp.host);
  // One dim run covers both time and host, because append_escaped adds no reset of its own.
  if (colour) out += kReset;
  out.push_back(' ');
  append_rest(out, event, colour);
}

}  // namespace korvalen_base::log
