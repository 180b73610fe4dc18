/*
 * Builds the paths of the two files kept for a router id and writes them through
 * write_file_atomically. Both writers refuse an unusable id before any path is built from it, then
 * hand `deferred` on, so a caller with many files can share one DirectorySyncs. A profile is
 * written only after its router info is found on disk, so a caller storing both writes the router
 * info first.
 */
#include "korvalen-cli/storage/router_files.hpp"

#include <sys/stat.h>

#include <string>

#include "korvalen-cli/config/profile_toml.hpp"
#include "korvalen-cli/storage/atomic_file.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_cli::storage {
namespace {

namespace fs = std::filesystem;
using config::CliError;
using korvalen_core::err;
using korvalen_core::Ok;
using korvalen_core::Result;

constexpr std::string_view kTarget = "korvalen::router-storage";
constexpr std::string_view kSuffix = ".dat";

// The first Unicode scalar value of the id as UTF-8 bytes (the first byte for base64 text).
std::string_view first_character(std::string_view id) {
  // front() needs a non-empty id, which both writers ensure through id_is_usable. The cast keeps
  // bytes from 0x80 up positive, whatever the sign of char, for the comparisons below.
  const auto lead = static_cast<unsigned char>(id.front());
  std::size_t length = 1;
  if (lead >= 0xf0) {
    length = 4;
  } else if (lead >= 0xe0) {
    length = 3;
  } else if (lead >= 0xc0) {
    length = 2;
  }
  // An id cut short inside its first character gives what it has: a lead byte of 0xe2 asks for
  // three bytes, but an id of two bytes yields two.
  return id.substr(0, std::min(length, id.size()));
}

// The id becomes one file-name component, so it must not name another directory.
bool id_is_usable(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

Result<Ok, CliError> invalid_id() { return err(CliError::custom("invalid router id")); }

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

fs::path router_info_path(const fs::path& base, std::string_view id) {
  std::string directory = "r";
  directory += first_character(id);
  return base / "netDb" / directory / ("routerInfo-" + std::string(id) + std::string(kSuffix));
}

fs::path profile_path(const fs::path& base, std::string_view id) {
  std::string directory = "p";
  directory += first_character(id);
  return base / "peerProfiles" / directory / ("profile-" + std::string(id) + ".toml");
}

Result<Ok, CliError> write_router_info(const fs::path& base, std::string_view id, std::span<const std::uint8_t> bytes,
                                       DirectorySyncs* deferred) {
  if (!id_is_usable(id)) return invalid_id();
  const bool has_suffix = id.size() >= kSuffix.size() && id.ends_with(kSuffix);
  // "abc.dat" leaves the stem "abc", and the suffix is put back below, so "abc" and "abc.dat" name
  // the same file.
  const std::string_view stem = has_suffix ? id.substr(0, id.size() - kSuffix.size()) : id;
  std::string directory = "r";
  directory += first_character(id);
  const auto path = base / "netDb" / directory / ("routerInfo-" + std::string(stem) + std::string(kSuffix));
  return write_file_atomically(path, bytes, deferred);
}

Result<Ok, CliError> write_profile(const fs::path& base, std::string_view id,
                                   const korvalen_core::profile::Profile& profile, DirectorySyncs* deferred) {
  if (!id_is_usable(id)) return invalid_id();
  struct stat info {};
  // The id was checked first because router_info_path takes its first character. Whatever makes
  // stat fail counts as no router info.
  if (::stat(router_info_path(base, id).c_str(), &info) != 0) {
    KLOG_TRACE(kTarget, "router info doesn't exist, skipping router profile store", KV("router_id", id));
    return Ok{};
  }
  const std::string text = config::profile_to_toml(profile);
  return write_file_atomically(profile_path(base, id), as_bytes(text), deferred);
}

}  // namespace korvalen_cli::storage
