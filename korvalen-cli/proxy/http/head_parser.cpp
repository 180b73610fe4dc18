/*
 * Parses an HTTP/1.x request head in one forward pass over the bytes received so far. parse_head
 * walks a Cursor through the request line and the header fields, and each step ends in Partial
 * when the bytes run out or Invalid when one cannot fit. No position is kept between calls, so
 * after Partial the caller passes the head again from its first byte, with more behind it.
 */
#include "korvalen-cli/proxy/http/head_parser.hpp"

namespace korvalen_cli::proxy::http {

namespace {

bool is_tchar(std::uint8_t c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case to lower: 'G' (0x47) becomes 'g' (0x67). The neighbours '@'
  // and '[' become '`' and '{', just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Visible characters and bytes of UTF-8 text; no space and no control.
bool is_target_char(std::uint8_t c) { return (c > 0x20 && c != 0x7f); }

// Field values: visible characters, space, tab and obs-text.
bool is_value_char(std::uint8_t c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// peek does no bounds check, so at_end must be tested first. text and span return views into the
// caller's buffer, valid only as long as it is.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool at_end() const { return pos_ >= bytes_.size(); }
  std::uint8_t peek() const { return bytes_[pos_]; }
  void advance() { ++pos_; }
  std::size_t pos() const { return pos_; }
  std::string_view text(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(bytes_.data()) + from, to - from};
  }
  std::span<const std::uint8_t> span(std::size_t from, std::size_t to) const { return bytes_.subspan(from, to - from); }

  // A line end: CRLF or a bare LF. Partial when the bytes end at the CR.
  HeadStatus line_end() {
    if (at_end()) return HeadStatus::Partial;
    if (peek() == '\r') {
      advance();
      if (at_end()) return HeadStatus::Partial;
    }
    if (peek() != '\n') return HeadStatus::Invalid;
    advance();
    return HeadStatus::Complete;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

HeadStatus parse_head(std::span<const std::uint8_t> bytes, RequestHead& head, std::size_t max_headers) {
  // Clears what an earlier call left. Fields may be partly filled on Partial or Invalid, so use
  // them only after Complete.
  head = RequestHead{};
  Cursor c(bytes);
  // Empty lines before the request line are passed over (RFC 9112, section 2.2).
  while (!c.at_end() && (c.peek() == '\r' || c.peek() == '\n')) {
    if (auto s = c.line_end(); s != HeadStatus::Complete) return s;
  }
  auto start = c.pos();
  while (!c.at_end() && is_tchar(c.peek())) c.advance();
  if (c.at_end()) return HeadStatus::Partial;
  // Exactly one space separates the parts: with two after the method, the target would start at a
  // space, come out empty and be Invalid.
  if (c.peek() != ' ' || c.pos() == start) return HeadStatus::Invalid;
  head.method = c.text(start, c.pos());
  c.advance();
  start = c.pos();
  while (!c.at_end() && is_target_char(c.peek())) c.advance();
  if (c.at_end()) return HeadStatus::Partial;
  if (c.peek() != ' ' || c.pos() == start) return HeadStatus::Invalid;
  head.target = c.text(start, c.pos());
  c.advance();
  static constexpr std::string_view kVersion = "HTTP/1.";
  // Compared byte by byte so that a cut-off "HTT" is Partial while "HTX" is Invalid at once.
  for (char expected : kVersion) {
    if (c.at_end()) return HeadStatus::Partial;
    if (c.peek() != static_cast<std::uint8_t>(expected)) return HeadStatus::Invalid;
    c.advance();
  }
  if (c.at_end()) return HeadStatus::Partial;
  if (c.peek() < '0' || c.peek() > '9') return HeadStatus::Invalid;
  head.minor_version = c.peek() - '0';
  c.advance();
  // Only one minor digit is taken, so "HTTP/1.10" fails here on the second.
  if (auto s = c.line_end(); s != HeadStatus::Complete) return s;

  while (true) {
    if (c.at_end()) return HeadStatus::Partial;
    if (c.peek() == '\r' || c.peek() == '\n') {
      if (auto s = c.line_end(); s != HeadStatus::Complete) return s;
      // Counts all bytes through the empty line, leading empty lines included, so a body starts at
      // this offset: "GET / HTTP/1.1" with two CRLFs gives 14 + 4 = 18.
      head.length = c.pos();
      return HeadStatus::Complete;
    }
    start = c.pos();
    while (!c.at_end() && is_tchar(c.peek())) c.advance();
    if (c.at_end()) return HeadStatus::Partial;
    // Refuses a space before the colon, and also a line that begins with a space or tab, because
    // its name is empty.
    if (c.peek() != ':' || c.pos() == start) return HeadStatus::Invalid;
    auto name = c.text(start, c.pos());
    c.advance();
    while (!c.at_end() && (c.peek() == ' ' || c.peek() == '\t')) c.advance();
    start = c.pos();
    // Trails the cursor and moves only past non-blank characters, which trims the end but keeps
    // inner spaces: "a b " yields "a b". A blank value stays empty.
    auto end = start;
    while (!c.at_end() && is_value_char(c.peek())) {
      c.advance();
      if (c.text(c.pos() - 1, c.pos())[0] != ' ' && c.text(c.pos() - 1, c.pos())[0] != '\t') end = c.pos();
    }
    if (auto s = c.line_end(); s != HeadStatus::Complete) return s;
    // Checked before adding, so exactly max_headers fields are accepted and one more makes the
    // head Invalid.
    if (head.headers.size() == max_headers) return HeadStatus::Invalid;
    head.headers.push_back(HeaderField{name, c.span(start, end)});
  }
}

}  // namespace korvalen_cli::proxy::http
