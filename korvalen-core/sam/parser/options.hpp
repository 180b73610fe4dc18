#pragma once
// The KEY=VALUE options of a SAM command line, read in place: keys and values are slices of the
// line until a command copies them.

#include <string_view>
#include <utility>
#include <vector>

namespace korvalen_core::sam::parser {

struct ParsedOptions {
  // In line order; a repeated key's later value wins (see `find`).
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  // The text from the first place no pair could be read, blanks before it included.
  std::string_view rest;

  // The last value given for `key`, compared byte for byte.
  const std::string_view* find(std::string_view key) const noexcept {
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
      if (it->first == key) return &it->second;
    }
    return nullptr;
  }
};

// Pairs separated by spaces, tabs, CR or LF: a key (letter or "_", then letters, digits, "_" and
// "."), "=", and a value, either quoted (the quotes dropped, escaping backslashes kept) or bare
// (up to the next white space). The first thing that is no pair ends the options silently.
ParsedOptions parse_options(std::string_view text);

}  // namespace korvalen_core::sam::parser
