/*
 * Measures how much of a byte stream belongs to one request body. In length mode it counts down;
 * in chunked mode take skips chunk data in bulk and passes the framing bytes to step, one at a
 * time. Progress lives in the members, so input may be split at any byte between calls.
 */
#include "korvalen-cli/proxy/http/body.hpp"

#include <algorithm>

namespace korvalen_cli::proxy::http {

namespace {
constexpr std::size_t kMaxLine = 4096;

int hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::size_t BodyFraming::take(std::span<const std::uint8_t> bytes) {
  if (mode_ == Mode::Length) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    remaining_ -= n;
    if (remaining_ == 0) state_ = State::Done;
    return n;
  }
  std::size_t used = 0;
  while (used < bytes.size() && state_ != State::Done && state_ != State::Failed) {
    if (state_ == State::Data) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - used));
      used += n;
      remaining_ -= n;
      // Data is entered only with a nonzero size, so reaching 0 here means the chunk is used up.
      // It also leaves remaining_ at 0 for the next size line.
      if (remaining_ == 0) state_ = State::DataCr;
      continue;
    }
    if (!step(bytes[used])) state_ = State::Failed;
    // The byte that breaks the framing is counted too, so the returned count alone does not show a
    // failure; failed() does.
    ++used;
  }
  return used;
}

// One byte of a chunk-size line, a chunk's closing CRLF or the trailer section.
bool BodyFraming::step(std::uint8_t c) {
  switch (state_) {
    case State::Size: {
      if (++line_bytes_ > kMaxLine) return false;
      int digit = hex_digit(c);
      if (digit >= 0) {
        // Refuses a digit that would overflow the multiplication: sixteen F digits fit, a
        // seventeenth is turned down. For "1a" the value goes 1, then 1 * 16 + 10 = 26.
        if (remaining_ > (UINT64_MAX >> 4)) return false;
        remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
        size_digits_ = true;
        return true;
      }
      // A size line needs at least one digit; otherwise an empty line would read as size 0 and end
      // the body.
      if (!size_digits_) return false;
      if (c == ';' || c == ' ' || c == '\t') {
        state_ = State::SizeExtension;
        return true;
      }
      if (c == '\r') {
        state_ = State::SizeLf;
        return true;
      }
      return false;
    }
    case State::SizeExtension:
      if (++line_bytes_ > kMaxLine) return false;
      if (c == '\r') state_ = State::SizeLf;
      // Extension text is skipped unread, but a bare LF fails the body, since only CRLF may end
      // the line.
      return c != '\n';
    case State::SizeLf:
      if (c != '\n') return false;
      line_bytes_ = 0;
      size_digits_ = false;
      state_ = remaining_ == 0 ? State::Trailer : State::Data;
      return true;
    case State::DataCr:
      if (c != '\r') return false;
      state_ = State::DataLf;
      return true;
    case State::DataLf:
      if (c != '\n') return false;
      state_ = State::Size;
      return true;
    case State::Trailer:
      // Field lines until the empty line; line_bytes_ counts the current line.
      if (c == '\r') {
        state_ = State::TrailerLf;
        return true;
      }
      if (c == '\n' || ++line_bytes_ > kMaxLine) return false;
      return true;
    case State::TrailerLf:
      if (c != '\n') return false;
      // A count of 0 means that the line was empty. After "a: b" it is 4, so another trailer line
      // follows.
      state_ = line_bytes_ == 0 ? State::Done : State::Trailer;
      line_bytes_ = 0;
      return true;
    default:
      return false;
  }
}

}  // namespace korvalen_cli::proxy::http
