/*
 * Strips Unicode white space from both ends of UTF-8 text by matching bytes: `trim` asks one
 * helper per end how many bytes the next space takes and shortens its view until the answer is 0.
 */
#include "korvalen-cli/address_book/text.hpp"

#include <array>

namespace korvalen_cli::address_book {

namespace {

// The length of the white-space character (Unicode White_Space) that `text` starts or ends
// with, or 0.
std::size_t space_at_front(std::string_view t) {
  if (t.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(t[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c != 0xc2 && c != 0xe1 && c != 0xe2 && c != 0xe3) return 0;  // no wide space starts so
  static constexpr std::array<std::string_view, 19> kWide{
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto w : kWide) {
    if (t.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t space_at_back(std::string_view t) {
  if (t.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(t.back());
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c < 0x80) return 0;
  // The last bytes must form exactly one space of length n, so a shorter space followed by a stray
  // byte is refused. A final U+2003 (e2 80 83) fails at n = 2, as 80 starts no space, and matches
  // at n = 3.
  for (std::size_t n : {2u, 3u}) {
    if (t.size() >= n && space_at_front(t.substr(t.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

// The result points into the caller's bytes; text of nothing but spaces comes back empty.
std::string_view trim(std::string_view text) {
  while (auto n = space_at_front(text)) text.remove_prefix(n);
  while (auto n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

}  // namespace korvalen_cli::address_book
