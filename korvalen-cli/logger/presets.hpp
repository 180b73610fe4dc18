#pragma once
// Ready-made log filters selected by name on the command line or in router.toml.

#include <array>
#include <optional>
#include <string_view>

namespace korvalen_cli::logger {

struct LogPreset {
  std::string_view name;
  std::string_view filter;
};

inline constexpr std::array<LogPreset, 3> LOG_PRESETS{{
    {"i2cp", "korvalen::destination,korvalen::i2cp=trace,korvalen::tunnel::pool=off"},
    {"sam",
     "korvalen::sam,korvalen::streaming,korvalen::destination,korvalen::sam-client=trace,"
     "korvalen::tunnel::pool=off,korvalen::client-tunnel=trace"},
    {"transit", "korvalen::tunnel::pool=off,korvalen::tunnel::transit=trace,korvalen::transport-manager=debug"},
}};

// The filter text of the preset with exactly this name (letter case included).
constexpr std::optional<std::string_view> find_preset(std::string_view name) {
  for (const auto& preset : LOG_PRESETS) {
    if (preset.name == name) return preset.filter;
  }
  return std::nullopt;
}

}  // namespace korvalen_cli::logger
