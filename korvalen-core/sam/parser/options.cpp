#include "korvalen-core/sam/parser/options.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvalen_core::sam::parser {

namespace {

bool is_separator(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The length of the white-space character at the front of `text` (ASCII 9 to 13 and 32, and the
// other Unicode White_Space characters in UTF-8), or 0 when it starts with anything else,
// malformed UTF-8 included.
std::size_t white_space_len(std::string_view text) noexcept {
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  if (b0 < 0x80) return (b0 == 32 || (b0 >= 9 && b0 <= 13)) ? 1 : 0;
  std::uint32_t code = 0;
  std::size_t len = 0;
  if ((b0 & 0xe0) == 0xc0) {
    code = b0 & 0x1f;
    len = 2;
  } else if ((b0 & 0xf0) == 0xe0) {
    code = b0 & 0x0f;
    len = 3;
  } else {
    return 0;  // four-byte characters hold no white space
  }
  if (text.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if ((b & 0xc0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3f);
  }
  const bool white = code == 0x85 || code == 0xa0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200a) ||
                     code == 0x2028 || code == 0x2029 || code == 0x202f || code == 0x205f || code == 0x3000;
  return white ? len : 0;
}

std::size_t key_len(std::string_view text) noexcept {
  if (text.empty() || !(is_letter(text[0]) || text[0] == '_')) return 0;
  std::size_t i = 1;
  while (i < text.size() && (is_letter(text[i]) || is_digit(text[i]) || text[i] == '_' || text[i] == '.')) ++i;
  return i;
}

// A quoted value: the body (without quotes) and the length consumed; nothing when the body is
// empty, a backslash escapes anything but a quote or a backslash, or the closing quote is missing.
std::optional<std::pair<std::string_view, std::size_t>> quoted_value(std::string_view text) noexcept {
  if (text.empty() || text[0] != '"') return std::nullopt;
  std::size_t i = 1;
  while (i < text.size() && text[i] != '"') {
    if (text[i] == '\\') {
      if (i + 1 >= text.size() || (text[i + 1] != '"' && text[i + 1] != '\\')) return std::nullopt;
      i += 2;
    } else {
      ++i;
    }
  }
  if (i >= text.size() || i == 1) return std::nullopt;
  return std::pair{text.substr(1, i - 1), i + 1};
}

std::size_t bare_value_len(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && white_space_len(text.substr(i)) == 0) ++i;
  return i;
}

}  // namespace

ParsedOptions parse_options(std::string_view text) {
  ParsedOptions parsed;
  for (;;) {
    const std::string_view round = text;
    std::size_t i = 0;
    while (i < text.size() && is_separator(text[i])) ++i;
    const std::string_view pair = text.substr(i);
    const std::size_t klen = key_len(pair);
    if (klen == 0 || klen >= pair.size() || pair[klen] != '=') {
      parsed.rest = round;
      return parsed;
    }
    const std::string_view after = pair.substr(klen + 1);
    std::string_view value;
    std::size_t consumed = 0;
    if (const auto quoted = quoted_value(after)) {
      value = quoted->first;
      consumed = quoted->second;
    } else {
      consumed = bare_value_len(after);
      value = after.substr(0, consumed);
    }
    if (consumed == 0) {
      parsed.rest = round;
      return parsed;
    }
    parsed.pairs.emplace_back(pair.substr(0, klen), value);
    text = after.substr(consumed);
  }
}

}  // namespace korvalen_core::sam::parser
