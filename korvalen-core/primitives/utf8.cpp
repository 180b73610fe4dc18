/*
 * Walks the text one character at a time, letting the lead byte decide the width and the range
 * allowed for the second byte. The position only moves past complete characters, so at any fault
 * it equals the length of the valid text.
 */
#include "korvalen-core/primitives/utf8.hpp"

#include <fmt/format.h>

namespace korvalen_core::primitives {

namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xc0) == 0x80; }

}  // namespace

std::string Utf8Error::debug() const {
  if (error_len) return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: Some({}) }}", valid_up_to, *error_len);
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: None }}", valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes) noexcept {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t second_lo = 0x80, second_hi = 0xbf;
    if (first >= 0xc2 && first <= 0xdf) {
      width = 2;
    } else if (first >= 0xe0 && first <= 0xef) {
      width = 3;
      if (first == 0xe0) second_lo = 0xa0;  // overlong
      if (first == 0xed) second_hi = 0x9f;  // surrogates
    } else if (first >= 0xf0 && first <= 0xf4) {
      width = 4;
      if (first == 0xf0) second_lo = 0x90;  // overlong
      if (first == 0xf4) second_hi = 0x8f;  // past U+10FFFF
    } else {
      // Covers stray continuation bytes, 0xc0 and 0xc1, and everything from 0xf5 up.
      return Utf8Error{i, 1};
    }
    if (i + 1 >= n) return Utf8Error{i, std::nullopt};
    // Only the lead byte counts as invalid here: 0xed 0xa0 gives length 1.
    if (bytes[i + 1] < second_lo || bytes[i + 1] > second_hi) return Utf8Error{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      // The k bytes before this one were acceptable, so they form the invalid sequence.
      if (!is_continuation(bytes[i + k])) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace korvalen_core::primitives
