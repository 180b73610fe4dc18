#pragma once
// Reading a whole file into memory without exceptions: an open or read error (a directory in
// place of the file, an I/O error part-way) is a result, never a throw. Only regular files are
// read, never more than the given size, and opening never waits (a FIFO is refused at once).

#include <cstddef>
#include <filesystem>
#include <string>

#include "korvalen-core/error/result.hpp"

namespace korvalen_cli::config {

// The file's bytes, or the errno of the failed open or read: EISDIR for a directory, EINVAL for
// anything else that is not a regular file, EFBIG for a file larger than `max_size`.
korvalen_core::Result<std::string, int> read_whole_file(const std::filesystem::path& path, std::size_t max_size);

// The same for a file already opened; the descriptor stays open.
korvalen_core::Result<std::string, int> read_whole_descriptor(int fd, std::size_t max_size);

}  // namespace korvalen_cli::config
