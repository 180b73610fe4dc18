#pragma once
// The log filter syntax of `--log` and the `log` key of router.toml: a comma-separated list of
// targets, each optionally followed by "=" and a level word; a bare target takes the level of the
// next item that has one. A preset name stands for its filter text.

#include <optional>
#include <span>
#include <string_view>

#include "korvalen-base/log/filter.hpp"

namespace korvalen_cli::logger {

using korvalen_base::log::Filter;
using korvalen_base::log::Level;

// "trace" ... "error", "off" in any letter case; "0" to "5" (OFF, ERROR, WARN, INFO, DEBUG, TRACE)
// with an optional leading "+"; the empty word means ERROR. Anything else is not a level.
std::optional<Level> parse_level_word(std::string_view word);

// Adds one directive per target at the level of `word`. A word that is no level adds nothing and
// is reported with a WARN line.
Filter parse_level(std::span<const std::string_view> targets, Filter filter, std::string_view word);

// Builds the filter for the optional filter text; absent text gives every target INFO.
Filter init(std::optional<std::string_view> text);

}  // namespace korvalen_cli::logger
