#pragma once
// The two file writers of the on-disk router store:
//   <base>/netDb/r<c>/routerInfo-<id>.dat        the router info, uncompressed
//   <base>/peerProfiles/p<c>/profile-<id>.toml   the profile text
// where <c> is the first character of the id. Directories are never created here.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "korvalen-cli/config/cli_error.hpp"
#include "korvalen-cli/storage/atomic_file.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/profile/profile.hpp"

namespace korvalen_cli::storage {

// The file of a router info. An id that already ends in ".dat" is not given a second suffix.
// An empty id, or one that could leave its directory ("/", NUL, "." or ".."), is refused with
// Custom "invalid router id".
korvalen_core::Result<korvalen_core::Ok, config::CliError> write_router_info(const std::filesystem::path& base,
                                                                            std::string_view id,
                                                                            std::span<const std::uint8_t> bytes,
                                                                            DirectorySyncs* deferred = nullptr);

// The profile file, written only when the router's router-info file exists (else success without
// writing, with one TRACE line). Ids are refused as for write_router_info.
korvalen_core::Result<korvalen_core::Ok, config::CliError> write_profile(const std::filesystem::path& base,
                                                                        std::string_view id,
                                                                        const korvalen_core::profile::Profile& profile,
                                                                        DirectorySyncs* deferred = nullptr);

// <base>/netDb/r<c>/routerInfo-<id>.dat, with ".dat" always appended.
std::filesystem::path router_info_path(const std::filesystem::path& base, std::string_view id);
// <base>/peerProfiles/p<c>/profile-<id>.toml
std::filesystem::path profile_path(const std::filesystem::path& base, std::string_view id);

}  // namespace korvalen_cli::storage
