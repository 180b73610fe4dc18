/*
 * Replaces files through a temporary neighbour and renames unusable ones out of the way. A write
 * runs in a fixed order of create, set mode, write, sync, close and rename, and a failure after
 * creation removes the temporary file. Errors come back as values built from errno.
 */
#include "korvalen-cli/config/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "korvalen-cli/config/owned_fd.hpp"

namespace korvalen_cli::config {
namespace {

namespace fs = std::filesystem;
using korvalen_core::err;
using korvalen_core::Ok;
using korvalen_core::Result;

using Fd = OwnedFd;

// The error number arrives by value, since unlink may change errno.
Result<Ok, CliError> fail_and_remove(const fs::path& temporary, int e) {
  ::unlink(temporary.c_str());
  return err(CliError::io_from_errno(e));
}

}  // namespace

Result<Ok, CliError> write_atomically(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode,
                                      bool exact_mode) {
  const fs::path temporary = path.string() + ".tmp";
  // A temporary file left by an earlier crash (or anything else under its name) goes first, so
  // that the new one is created afresh and never through a link.
  ::unlink(temporary.c_str());
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return err(CliError::io_from_errno(errno));
  // open() filters the mode through the umask: with 077, 0644 would become 0600.
  if (exact_mode && ::fchmod(fd.get(), mode) != 0) return fail_and_remove(temporary, errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as an I/O error; otherwise the loop might never end.
    if (n <= 0) return fail_and_remove(temporary, n < 0 ? errno : EIO);
    written += static_cast<std::size_t>(n);
  }
  // Must precede the rename, or a crash could leave the final name on incomplete content.
  if (::fsync(fd.get()) != 0) return fail_and_remove(temporary, errno);
  if (::close(fd.release()) != 0) return fail_and_remove(temporary, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail_and_remove(temporary, errno);
  Fd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename has already happened, so a failed directory sync is not reported.
  if (dir.get() >= 0) ::fsync(dir.get());
  return Ok{};
}

Result<fs::path, CliError> move_aside(const fs::path& path) {
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path moved = fmt::format("{}.unusable-{}", path.string(), stamp);
  // Never over an earlier one moved aside in the same second.
  struct stat existing {};
  // lstat also sees dangling links as taken names. Suffixes run from 1 to 1000 before giving up.
  for (int n = 1; ::lstat(moved.c_str(), &existing) == 0; ++n) {
    if (n > 1000) return err(CliError::io_from_errno(EEXIST));
    moved = fmt::format("{}.unusable-{}-{}", path.string(), stamp, n);
  }
  if (::rename(path.c_str(), moved.c_str()) != 0) return err(CliError::io_from_errno(errno));
  return moved;
}

}  // namespace korvalen_cli::config
