#pragma once
// Whether a zip entry name may be used as a file name under some directory.

#include <string_view>

namespace korvalen_runtime::su3 {

// False for an empty name, a name holding a NUL byte, an absolute name ("/x", "\x", "C:x"), or a
// name with a ".." part; "." parts are harmless. Both "/" and "\" separate parts.
bool is_safe_relative_path(std::string_view name) noexcept;

// A directory entry: its name ends in "/" or "\".
bool names_directory(std::string_view name) noexcept;

}  // namespace korvalen_runtime::su3
