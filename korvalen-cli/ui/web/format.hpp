#pragma once
// The texts of the console's status message, each a pure function of the values and of the time
// elapsed, so that a test gives the time instead of waiting for it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvalen_cli::ui::web {

using Elapsed = std::chrono::steady_clock::duration;

// The graceful shutdown window the console counts down; the router is not asked.
inline constexpr std::chrono::seconds kShutdownWindow{600};

// Decimal units, first match wins: B below 1,000, then KB, MB, GB, TB.
std::pair<double, std::string_view> format_bytes(double bytes);

// "Active", "Shutting down (M m S s)", "Shutting down (S s)" or "Shutting down now", from the
// time since the graceful shutdown began (none while it has not).
std::string router_status(std::optional<Elapsed> since_shutdown);

// The uptime in whole seconds as the status texts use it: never below 1.
std::uint64_t uptime_seconds(Elapsed since_start);

// "Uptime: H h M min S s".
std::string uptime_text(std::uint64_t seconds);

// "<label>: X.XX U (Y.YY U/s)" with the total and the total divided by the uptime.
std::string bandwidth_text(std::string_view label, std::uint64_t bytes, std::uint64_t seconds);

// The whole percentage of succeeded builds, cut towards zero; 0 when there were none.
std::uint64_t build_success_percent(std::uint64_t succeeded, std::uint64_t failed);

}  // namespace korvalen_cli::ui::web
