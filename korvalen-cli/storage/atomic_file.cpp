#include "korvalen-cli/storage/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "korvalen-core/error/result.hpp"

namespace korvalen_cli::storage {
namespace {

using config::CliError;
using korvalen_core::err;
using korvalen_core::Ok;
using korvalen_core::Result;

// The temporary name carries neither "profile-" nor "routerInfo-", so a file left behind by a
// crash is never mistaken for a stored profile when the directory is read back.
std::filesystem::path temporary_path(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  char name[64];
  std::snprintf(name, sizeof name, ".write-%ld-%llu.tmp", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1, std::memory_order_relaxed)));
  return target.parent_path() / name;
}

Result<Ok, CliError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return err(CliError::io_from_errno(n < 0 ? errno : EIO));
    written += static_cast<std::size_t>(n);
  }
  return Ok{};
}

void sync_directory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void DirectorySyncs::sync_all() {
  for (const auto& directory : pending_) sync_directory(directory);
  pending_.clear();
}

Result<Ok, CliError> write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                           DirectorySyncs* deferred) {
  const auto temporary = temporary_path(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return err(CliError::io_from_errno(errno));
  auto written = write_all(fd, bytes);
  // On disk before it takes the name, so that a crash never leaves an empty file under it.
  if (written && ::fsync(fd) != 0) written = err(CliError::io_from_errno(errno));
  const int close_result = ::close(fd);
  if (written && close_result != 0) written = err(CliError::io_from_errno(errno));
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = err(CliError::io_from_errno(errno));
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // The rename itself is kept only once the directory is synced.
  if (deferred != nullptr) {
    deferred->add(path.parent_path());
  } else {
    sync_directory(path.parent_path());
  }
  return written;
}

}  // namespace korvalen_cli::storage
