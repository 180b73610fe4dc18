#pragma once
// Reading a whole file into memory without exceptions: an open or read error (a directory in
// place of the file, an I/O error part-way) is a result, never a throw.

#include <filesystem>
#include <string>

#include "korvalen-core/error/result.hpp"

namespace korvalen_cli::config {

// The file's bytes, or the errno of the failed open or read.
korvalen_core::Result<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace korvalen_cli::config
