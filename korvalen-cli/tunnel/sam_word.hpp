#pragma once
// A value that goes into one word of a SAM command line (a session id, a stream target) must
// not hold white space or control characters: either would split the line or start another.

#include <string_view>

namespace korvalen_cli::tunnel {

// True when `text` has no byte below 0x21 and no DEL; bytes above 0x7f (UTF-8) pass.
constexpr bool is_sam_word(std::string_view text) noexcept {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace korvalen_cli::tunnel
