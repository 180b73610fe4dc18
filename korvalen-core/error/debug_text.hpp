#pragma once
// Helpers for the diagnostic forms that structured log fields carry.

#include <string>
#include <string_view>

namespace korvalen_core::error {

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace korvalen_core::error
