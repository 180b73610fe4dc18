#pragma once
// The few JSON forms the status message needs, written straight into one buffer: strings
// escaped as a compact serializer that keeps non-ASCII text does it (quote, backslash, the five
// short escapes, other control characters as \u00xx), bytes that are not UTF-8 replaced by
// U+FFFD so that the message is always valid text.

#include <string>
#include <string_view>

namespace korvalen_cli::ui::web {

void append_json_string(std::string& out, std::string_view text);

// `"key":` with the key written as given (keys are fixed ASCII names).
inline void append_json_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace korvalen_cli::ui::web
