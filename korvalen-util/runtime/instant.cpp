/*
 * Reads the monotonic clock, so wall-clock changes do not affect instants, and measures the time
 * passed since one, clamped to zero for a future instant.
 */
#include "korvalen-util/runtime/instant.hpp"

#include <chrono>

namespace korvalen_util::runtime {

Instant Instant::now() noexcept {
  return Instant(std::chrono::duration_cast<task::Duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

task::Duration Instant::elapsed() const noexcept {
  const auto current = now().since_clock_start_;
  return current > since_clock_start_ ? current - since_clock_start_ : task::Duration::zero();
}

}  // namespace korvalen_util::runtime
