#pragma once
// Whole-file writes that never leave a half-written file under the final name: the bytes go to a
// temporary file in the same directory, which is synced and then replaces the target by rename;
// the directory is synced after the rename.

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>

#include "korvalen-cli/config/cli_error.hpp"
#include "korvalen-core/error/result.hpp"

namespace korvalen_cli::storage {

// Directories whose renames still wait for their sync: a batch of writes syncs each directory
// once, when it is done (at the latest when this is destroyed).
class DirectorySyncs {
 public:
  DirectorySyncs() = default;
  DirectorySyncs(const DirectorySyncs&) = delete;
  DirectorySyncs& operator=(const DirectorySyncs&) = delete;
  ~DirectorySyncs() { sync_all(); }

  void add(const std::filesystem::path& directory) { pending_.insert(directory); }
  void sync_all();

 private:
  std::set<std::filesystem::path> pending_;
};

// Creates or replaces `path` with `bytes`, permission bits 0o666 before the umask. The directory
// must exist; it is never created. On failure the previous file, if any, is left as it was and
// no temporary file remains. The directory is synced at once, or later through `deferred`.
korvalen_core::Result<korvalen_core::Ok, config::CliError> write_file_atomically(const std::filesystem::path& path,
                                                                                std::span<const std::uint8_t> bytes,
                                                                                DirectorySyncs* deferred = nullptr);

}  // namespace korvalen_cli::storage
