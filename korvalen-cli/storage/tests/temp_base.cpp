/*
 * Gives a test its own storage directory with the netDb and peerProfiles trees prepared, removes
 * it at the end, and offers helpers to read back what was stored.
 */
#include "temp_base.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <algorithm>

#include "korvalen-cli/config/config.hpp"

namespace korvalen_cli::storage::testing {

TempBase::TempBase() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvalen-storage-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (!config::create_netdb_dirs(path_ / "netDb") || !config::create_profile_dirs(path_ / "peerProfiles")) {
    throw std::runtime_error("cannot create the storage directories");
  }
}

TempBase::~TempBase() {
  std::error_code ec;
  // The overload with an error code does not throw on a file system error, which matters in a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> files_below(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_directory()) out.push_back(std::filesystem::relative(entry.path(), dir).string());
  }
  // Directory iteration has no fixed order; sorting lets tests compare with a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvalen_cli::storage::testing
