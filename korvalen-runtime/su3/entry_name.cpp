/*
 * Checks archive entry names by text alone, without looking at the file system.
 */
#include "korvalen-runtime/su3/entry_name.hpp"

namespace korvalen_runtime::su3 {

bool is_safe_relative_path(std::string_view name) noexcept {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive prefix
  std::size_t start = 0;
  // Compares whole parts: "a/../b" is refused at its second part, while "a..b" passes. A last part
  // without a separator ends at the name's length, which then ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool names_directory(std::string_view name) noexcept {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

}  // namespace korvalen_runtime::su3
