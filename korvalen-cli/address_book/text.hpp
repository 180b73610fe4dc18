#pragma once
// Text helpers of the address book's file and of hosts.txt: lines split at line feeds (a
// carriage return before one dropped with it) and Unicode white space trimmed.

#include <string_view>

namespace korvalen_cli::address_book {

std::string_view trim(std::string_view text);

// Calls `f(line)` for every line; a final line without a line feed counts, an empty rest after
// the last line feed does not. Stops when `f` returns false.
template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace korvalen_cli::address_book
