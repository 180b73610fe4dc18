/*
 * Builds the console's status texts from plain numbers and durations. bandwidth_text scales the
 * total and the rate separately through format_bytes, so the two may carry different units.
 */
#include "korvalen-cli/ui/web/format.hpp"

#include <fmt/format.h>

namespace korvalen_cli::ui::web {

std::pair<double, std::string_view> format_bytes(double bytes) {
  if (bytes < 1e3) return {bytes, "B"};
  if (bytes < 1e6) return {bytes / 1e3, "KB"};
  if (bytes < 1e9) return {bytes / 1e6, "MB"};
  if (bytes < 1e12) return {bytes / 1e9, "GB"};
  return {bytes / 1e12, "TB"};
}

std::string router_status(std::optional<Elapsed> since_shutdown) {
  if (!since_shutdown) return "Active";
  if (*since_shutdown > kShutdownWindow) return "Shutting down now";
  // Cut to whole seconds: after 90.5 s, 509 are left and the text reads "8 m 29 s". Exactly 60
  // left reads "60 s", and half a second left falls through to "now".
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(kShutdownWindow - *since_shutdown).count();
  if (left > 60) return fmt::format("Shutting down ({} m {} s)", left / 60, left % 60);
  if (left >= 1) return fmt::format("Shutting down ({} s)", left);
  return "Shutting down now";
}

std::uint64_t uptime_seconds(Elapsed since_start) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_start).count();
  // The floor of 1 keeps the first moments after the start usable as a divisor.
  return whole < 1 ? 1 : static_cast<std::uint64_t>(whole);
}

std::string uptime_text(std::uint64_t seconds) {
  return fmt::format("Uptime: {} h {} min {} s", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

std::string bandwidth_text(std::string_view label, std::uint64_t bytes, std::uint64_t seconds) {
  const double total = static_cast<double>(bytes);
  const auto [amount, unit] = format_bytes(total);
  // 6,000 bytes in 10 seconds give "6.00 KB (600.00 B/s)".
  const auto [rate, rate_unit] = format_bytes(total / static_cast<double>(seconds < 1 ? 1 : seconds));
  return fmt::format("{}: {:.2f} {} ({:.2f} {}/s)", label, amount, unit, rate, rate_unit);
}

std::uint64_t build_success_percent(std::uint64_t succeeded, std::uint64_t failed) {
  // Added as doubles, so two large counts cannot wrap around.
  const double all = static_cast<double>(succeeded) + static_cast<double>(failed);
  if (all == 0) return 0;
  // 2 succeeded and 1 failed give 66, not 67.
  return static_cast<std::uint64_t>(static_cast<double>(succeeded) / all * 100.0);
}

}  // namespace korvalen_cli::ui::web
