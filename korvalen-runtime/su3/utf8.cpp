/*
 * Walks the bytes one sequence at a time, letting the lead byte choose the length and the smallest
 * allowed code point, and copies the input into a string only once every sequence has passed.
 */
#include "korvalen-runtime/su3/utf8.hpp"

#include <fmt/format.h>

namespace korvalen_runtime::su3 {

korvalen_core::Result<std::string, std::string> decode_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    std::size_t length = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2, min = 0x80, code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3, min = 0x800, code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4, min = 0x10000, code = lead & 0x07;
    } else {
      return korvalen_core::err(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i));
    }
    if (bytes.size() - i < length) {
      return korvalen_core::err(fmt::format("incomplete utf-8 byte sequence from index {}", i));
    }
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xc0) != 0x80) {
        return korvalen_core::err(fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i));
      }
      // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
      code = (code << 6) | (bytes[i + k] & 0x3f);
    }
    // The minimum rejects overlong forms: c0 80 decodes to 0, below 0x80. Surrogates and values
    // above 0x10ffff are refused too.
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return korvalen_core::err(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i));
    }
    i += length;
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace korvalen_runtime::su3
