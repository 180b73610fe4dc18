#include "korvalen-cli/config/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvalen_cli::config {

korvalen_core::Result<std::string, int> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return korvalen_core::err(errno);
  std::string bytes;
  char chunk[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return korvalen_core::err(e);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace korvalen_cli::config
