#pragma once
// Replacing a file of the base directory so that a crash at any moment leaves either the old or
// the new content under its name: a temporary file next to it is written whole and synced, then
// renamed over the target, and the directory is synced. A symbolic link at the target is
// replaced by the file, never written through.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>

#include "korvalen-cli/config/cli_error.hpp"
#include "korvalen-core/error/result.hpp"

namespace korvalen_cli::config {

// `mode` is applied exactly (key files 0600); with `exact_mode` false it is taken as the
// permission bits before the process umask.
korvalen_core::Result<korvalen_core::Ok, CliError> write_atomically(const std::filesystem::path& path,
                                                                   std::span<const std::uint8_t> bytes, mode_t mode,
                                                                   bool exact_mode);

// Moves `path` aside as "<path>.unusable-<seconds since the epoch>" and returns the new name.
korvalen_core::Result<std::filesystem::path, CliError> move_aside(const std::filesystem::path& path);

}  // namespace korvalen_cli::config
