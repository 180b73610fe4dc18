#pragma once
// Test helper: a fresh base directory with the 64 netDb/r<c> and peerProfiles/p<c> directories,
// removed again at the end of the test.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvalen_cli::storage::testing {

class TempBase {
 public:
  TempBase();
  ~TempBase();
  TempBase(const TempBase&) = delete;
  TempBase& operator=(const TempBase&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
// Every file below `dir`, recursively, as paths relative to it.
std::vector<std::string> files_below(const std::filesystem::path& dir);

}  // namespace korvalen_cli::storage::testing
