// Minimal sink until the filtered, coloured logger lands: INFO and above to stderr.
#include "korvalen-util/log/log.hpp"

#include <cstdio>

namespace korvalen_util::log {

// Nonzero, so a fresh Site, whose generation starts at 0, resolves its threshold on the first
// check.
std::uint32_t filter_generation() noexcept { return 1; }

Level resolve_level(std::string_view) { return Level::Info; }

bool Site::enabled(Level level) const noexcept {
  const std::uint32_t current = filter_generation();
  if (generation_.load(std::memory_order_acquire) != current) {
    // Threshold first, then generation with release: a thread that acquires the new generation
    // also sees this threshold.
    threshold_.store(static_cast<std::uint8_t>(resolve_level(target_)), std::memory_order_relaxed);
    generation_.store(current, std::memory_order_release);
  }
  return static_cast<std::uint8_t>(level) >= threshold_.load(std::memory_order_relaxed);
}

void emit(const Site& site, Level level, std::string_view message, std::initializer_list<Field> fields) {
  // Indexed by the numeric value of Level, so the order must match the enum.
  static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"};
  std::string line = fmt::format("{} {}: {}", names[static_cast<int>(level)], site.target(), message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  line += '\n';
  // One write per finished line keeps threads from mixing their output within it.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace korvalen_util::log
