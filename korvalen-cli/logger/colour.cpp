/*
 * Decides on coloured output from the text of one environment variable. colour_from_environment()
 * fetches the raw pointer and colour_enabled() judges it, treating bytes that are not valid UTF-8
 * like an empty value, so colour stays on.
 */
#include "korvalen-cli/logger/colour.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace korvalen_cli::logger {
namespace {

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Well-formed bits are not enough: c0 80 decodes to 0, below the 0x80 minimum for two bytes,
    // and is refused as overlong. Surrogates and codes above 0x10ffff are refused as well. The
    // table is indexed by sequence length.
    if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

}  // namespace

bool colour_enabled(const char* no_color) noexcept {
  if (no_color == nullptr) return true;
  const std::string_view value(no_color);
  return value.empty() || !is_valid_utf8(value);
}

bool colour_from_environment() noexcept { return colour_enabled(std::getenv("NO_COLOR")); }

}  // namespace korvalen_cli::logger
