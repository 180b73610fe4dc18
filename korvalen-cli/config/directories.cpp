// Base directory resolution and the netDb/peerProfiles directory trees.
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "korvalen-cli/config/config.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_cli::config {
namespace {

namespace fs = std::filesystem;
using korvalen_core::err;
using korvalen_core::Ok;
using korvalen_core::Result;

// Gives 64 sub-directories in each tree, for example rA, r0 and r~ under netDb.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";

std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME")) {
    if (*home == '\0') return std::nullopt;
    return std::string(home);
  }
  // sysconf returns -1 when it has no fixed limit, hence the fallback size.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles and the lookup is repeated. From
  // 16384 bytes, six doublings reach 1 MiB, where the last attempt is made.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  // pw_dir points into the local buffer, so the text is copied before that goes away.
  return std::string(found->pw_dir);
}

Result<Ok, CliError> create_tree(const fs::path& dir, char prefix) {
  const auto cannot_create = [](const fs::path& path, std::error_code ec) {
    return err(CliError::io(ec).within(fmt::format("cannot create directory {}", path.string())));
  };
  std::error_code ec;
  // symlink_status looks at the link itself. A directory that does not exist yet is not a link and
  // goes on to be created.
  if (fs::is_symlink(fs::symlink_status(dir, ec))) {
    KLOG_WARN("korvalen", "directory is a symbolic link, stored files there are neither created nor read",
              KV("path", dir.string()));
    return Ok{};
  }
  fs::create_directories(dir, ec);
  if (ec) return cannot_create(dir, ec);
  for (char c : kAlphabet) {
    // The braces make a two-character string; parentheses would select the count-and-character
    // constructor instead.
    const fs::path sub = dir / std::string{prefix, c};
    // A directory that already exists is no error, so repeated starts pass through and only fill
    // gaps.
    fs::create_directory(sub, ec);
    if (ec) return cannot_create(sub, ec);
  }
  return Ok{};
}

}  // namespace

Result<fs::path, CliError> resolve_base_path(const std::optional<fs::path>& base_path) {
  if (base_path) return *base_path;
  auto home = home_directory();
  if (!home) return err(CliError::custom("couldn't resolve base path"));
  return fs::path(*home) / ".korvalen";
}

Result<Ok, CliError> create_netdb_dirs(const fs::path& dir) { return create_tree(dir, 'r'); }
Result<Ok, CliError> create_profile_dirs(const fs::path& dir) { return create_tree(dir, 'p'); }

}  // namespace korvalen_cli::config
