#pragma once
// Whole-file writes that never leave a half-written file under the final name: the bytes go to a
// temporary file in the same directory, which then replaces the target by rename.

#include <cstdint>
#include <filesystem>
#include <span>

#include "korvalen-cli/config/cli_error.hpp"
#include "korvalen-core/error/result.hpp"

namespace korvalen_cli::storage {

// Creates or replaces `path` with `bytes`, permission bits 0o666 before the umask. The directory
// must exist; it is never created. On failure the previous file, if any, is left as it was and
// no temporary file remains.
korvalen_core::Result<korvalen_core::Ok, config::CliError> write_file_atomically(const std::filesystem::path& path,
                                                                                std::span<const std::uint8_t> bytes);

}  // namespace korvalen_cli::storage
