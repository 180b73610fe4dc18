/*
 * Makes a uniquely named directory with mkdtemp and deletes it again, an empty path_ meaning that
 * there is nothing left to delete.
 */
#include "korvalen-runtime/su3/temp_dir.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace korvalen_runtime::su3 {

std::optional<TempDir> TempDir::create() {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::string pattern = (base / "korvalen-su3-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return TempDir(std::filesystem::path(pattern));
}

bool TempDir::remove() noexcept {
  if (path_.empty()) return true;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) return false;
  // Reached only on success, so a failed removal is tried again by the destructor.
  path_.clear();
  return true;
}

}  // namespace korvalen_runtime::su3
