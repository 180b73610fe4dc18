// Reading back the router infos and profiles that earlier runs stored. Best effort and silent:
// whatever cannot be read is left out.
#include "korvalen-cli/config/config.hpp"
#include "korvalen-cli/config/profile_toml.hpp"
#include "korvalen-cli/config/read_file.hpp"
#include "korvalen-cli/config/utf8.hpp"

namespace korvalen_cli::config {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_whole(const fs::path& path) {
  auto read = read_whole_file(path);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

// Calls `visit` for every regular file (symbolic links followed) one level below `dir`.
template <class Visit>
void for_each_stored_file(const fs::path& dir, Visit visit) {
  std::error_code ec;
  fs::directory_iterator top(dir, ec);
  if (ec) return;
  for (auto it = top; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    if (!fs::is_directory(it->path(), entry_ec)) continue;
    fs::directory_iterator inner(it->path(), entry_ec);
    if (entry_ec) continue;
    for (auto file = inner; file != fs::directory_iterator(); file.increment(entry_ec)) {
      if (entry_ec) break;
      std::error_code file_ec;
      if (!fs::is_regular_file(file->path(), file_ec)) continue;
      visit(file->path());
    }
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

std::vector<std::vector<std::uint8_t>> Config::load_router_infos(const fs::path& base) {
  std::vector<std::vector<std::uint8_t>> routers;
  for_each_stored_file(base / "netDb", [&](const fs::path& path) {
    if (auto bytes = read_whole(path)) routers.emplace_back(bytes->begin(), bytes->end());
  });
  return routers;
}

std::vector<std::pair<std::string, korvalen_core::profile::Profile>> Config::load_profiles(const fs::path& base) {
  std::vector<std::pair<std::string, korvalen_core::profile::Profile>> profiles;
  for_each_stored_file(base / "peerProfiles", [&](const fs::path& path) {
    const std::string name = path.filename().string();
    if (!is_valid_utf8(name)) return;
    auto text = read_whole(path);
    if (!text || !is_valid_utf8(*text)) return;
    auto profile = profile_from_toml(*text);
    if (!profile) return;
    auto id = profile_id_from_file_name(name);
    if (!id) return;
    profiles.emplace_back(std::move(*id), *profile);
  });
  return profiles;
}

}  // namespace korvalen_cli::config
