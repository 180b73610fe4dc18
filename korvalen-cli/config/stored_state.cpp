// Reading back the router infos and profiles that earlier runs stored. Best effort and silent:
// whatever cannot be read is left out, and what was skipped is counted in one DEBUG line. The
// temporary files of writes a kill interrupted are removed on the way.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korvalen-cli/config/config.hpp"
#include "korvalen-cli/config/profile_toml.hpp"
#include "korvalen-cli/config/read_file.hpp"
#include "korvalen-cli/config/utf8.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_cli::config {
namespace {

namespace fs = std::filesystem;

// The write path never stores more than this in one file.
constexpr std::size_t kMaxStoredFileSize = 64 * 1024;

struct TreeLimits {
  std::size_t max_files;
  std::size_t max_bytes;
};
// A little above what the profile storage keeps (20,000 routers, 25,000 profiles).
constexpr TreeLimits kRouterInfoLimits{30'000, 128u * 1024 * 1024};
constexpr TreeLimits kProfileLimits{30'000, 32u * 1024 * 1024};

class Directory {
 public:
  // Opens `name` below `parent` (AT_FDCWD: a path) as a directory, never through a link.
  Directory(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) ::close(fd);
  }
  ~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  bool is_open() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and "..", or nullptr at the end.
  const char* next() {
    while (const dirent* entry = ::readdir(dir_)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return entry->d_name;
    }
    return nullptr;
  }

 private:
  DIR* dir_ = nullptr;
};

struct Skipped {
  std::size_t links = 0;
  std::size_t not_regular = 0;
  std::size_t too_large = 0;
  std::size_t unreadable = 0;
  std::size_t temporaries = 0;
  bool limit_reached = false;
  bool stopped = false;

  bool any() const { return links + not_regular + too_large + unreadable + temporaries > 0 || limit_reached || stopped; }
};

// The temporary name of a write that a kill interrupted before its rename (atomic_file.cpp):
// never a stored file, whatever it holds.
bool is_interrupted_write(std::string_view name) {
  return name.starts_with(".write-") && name.ends_with(".tmp");
}

// Calls `visit(name, bytes)` for every regular file one level below `dir`, within the limits.
template <class Visit>
void for_each_stored_file(const fs::path& dir, TreeLimits limits, const StopFlag* stop, Visit visit) {
  Skipped skipped;
  std::size_t files = 0;
  std::size_t bytes = 0;
  Directory top(AT_FDCWD, dir.c_str());
  if (!top.is_open()) {
    if (errno == ELOOP || errno == ENOTDIR) ++skipped.links;
  }
  while (top.is_open() && !skipped.limit_reached && !skipped.stopped) {
    const char* sub_name = top.next();
    if (sub_name == nullptr) break;
    struct stat sub_info {};
    if (::fstatat(top.fd(), sub_name, &sub_info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(sub_info.st_mode)) {
      ++skipped.links;
      continue;
    }
    if (!S_ISDIR(sub_info.st_mode)) continue;
    Directory sub(top.fd(), sub_name);
    if (!sub.is_open()) continue;
    while (const char* name = sub.next()) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
        skipped.stopped = true;
        break;
      }
      if (is_interrupted_write(name)) {
        // Removed, so they neither pile up nor count against the limits.
        if (::unlinkat(sub.fd(), name, 0) == 0) ++skipped.temporaries;
        continue;
      }
      struct stat info {};
      if (::fstatat(sub.fd(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(info.st_mode)) {
        ++skipped.links;
        continue;
      }
      if (!S_ISREG(info.st_mode)) {
        ++skipped.not_regular;
        continue;
      }
      if (static_cast<std::uint64_t>(info.st_size) > kMaxStoredFileSize) {
        ++skipped.too_large;
        continue;
      }
      if (files >= limits.max_files || bytes + static_cast<std::size_t>(info.st_size) > limits.max_bytes) {
        skipped.limit_reached = true;
        break;
      }
      const int fd = ::openat(sub.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        ++skipped.unreadable;
        continue;
      }
      auto read = read_whole_descriptor(fd, kMaxStoredFileSize);
      ::close(fd);
      if (!read) {
        ++(read.error() == EFBIG ? skipped.too_large : read.error() == EINVAL ? skipped.not_regular : skipped.unreadable);
        continue;
      }
      ++files;
      bytes += read->size();
      visit(std::string_view(name), std::move(read).value());
    }
  }
  if (skipped.any()) {
    KLOG_DEBUG("korvalen", "stored files skipped", KV("directory", dir.string()), KV("links", skipped.links),
               KV("not_regular", skipped.not_regular), KV("too_large", skipped.too_large),
               KV("unreadable", skipped.unreadable), KV("temporaries_removed", skipped.temporaries),
               KV("limit_reached", skipped.limit_reached),
               KV("stopped", skipped.stopped));
  }
}

}  // namespace

std::optional<std::string> profile_id_from_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "profile-";
  constexpr std::string_view kSuffix = ".toml";
  const auto prefix = name.find(kPrefix);
  const auto suffix = name.find(kSuffix);
  if (prefix == std::string_view::npos || suffix == std::string_view::npos) return std::nullopt;
  const auto start = prefix + kPrefix.size();
  if (suffix < start) return std::nullopt;
  return std::string(name.substr(start, suffix - start));
}

std::vector<std::vector<std::uint8_t>> Config::load_router_infos(const fs::path& base, const StopFlag* stop) {
  std::vector<std::vector<std::uint8_t>> routers;
  for_each_stored_file(base / "netDb", kRouterInfoLimits, stop, [&](std::string_view, std::string bytes) {
    routers.emplace_back(bytes.begin(), bytes.end());
  });
  return routers;
}

std::vector<std::pair<std::string, korvalen_core::profile::Profile>> Config::load_profiles(const fs::path& base,
                                                                                          const StopFlag* stop) {
  std::vector<std::pair<std::string, korvalen_core::profile::Profile>> profiles;
  for_each_stored_file(base / "peerProfiles", kProfileLimits, stop, [&](std::string_view name, std::string text) {
    if (!is_valid_utf8(name) || !is_valid_utf8(text)) return;
    auto profile = profile_from_toml(text);
    if (!profile) return;
    auto id = profile_id_from_file_name(name);
    if (!id) return;
    profiles.emplace_back(std::move(*id), *profile);
  });
  return profiles;
}

}  // namespace korvalen_cli::config
