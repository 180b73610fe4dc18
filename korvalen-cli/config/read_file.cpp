/*
 * Reads a regular file into a string in 16 KiB steps and returns each failure as an errno value;
 * the path version only opens and closes, while the descriptor version does the checks and the
 * reading.
 */
#include "korvalen-cli/config/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvalen_cli::config {

korvalen_core::Result<std::string, int> read_whole_descriptor(int fd, std::size_t max_size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return korvalen_core::err(errno);
  if (S_ISDIR(info.st_mode)) return korvalen_core::err(EISDIR);
  if (!S_ISREG(info.st_mode)) return korvalen_core::err(EINVAL);
  // A size equal to the limit passes; the cast comes only after a negative size is ruled out.
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > max_size) return korvalen_core::err(EFBIG);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal before the first byte is no failure, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return korvalen_core::err(errno);
    if (n == 0) break;
    // The file may grow while it is read; what lies beyond the limit is never kept.
    if (bytes.size() + static_cast<std::size_t>(n) > max_size) return korvalen_core::err(EFBIG);
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

korvalen_core::Result<std::string, int> read_whole_file(const std::filesystem::path& path, std::size_t max_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return korvalen_core::err(errno);
  auto bytes = read_whole_descriptor(fd, max_size);
  ::close(fd);
  return bytes;
}

}  // namespace korvalen_cli::config
