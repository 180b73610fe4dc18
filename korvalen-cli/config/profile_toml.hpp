#pragma once
// The stored profile file: one `key = value` line per known key, read back into a Profile.

#include <optional>
#include <string>
#include <string_view>

#include "korvalen-core/profile/profile.hpp"

namespace korvalen_cli::config {

// Twelve to fourteen lines: the optional times only when set; times in whole seconds.
std::string profile_to_toml(const korvalen_core::profile::Profile& profile);

// The profile a stored file describes, or nothing when the text is no valid TOML or one of the
// known keys holds anything but a non-negative integer. Unknown keys are ignored.
std::optional<korvalen_core::profile::Profile> profile_from_toml(std::string_view text);

}  // namespace korvalen_cli::config
