/*
 * Reads the steady clock as a duration since its epoch and measures elapsed time by subtraction,
 * so wall-clock changes have no effect on the result.
 */
#include "korvalen-runtime/runtime/instant.hpp"

#include <chrono>

namespace korvalen_runtime::runtime {

Instant Instant::now() noexcept {
  return Instant(std::chrono::duration_cast<korvalen_base::task::Duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

korvalen_base::task::Duration Instant::elapsed() const noexcept {
  const auto current = now().since_clock_start_;
  return current > since_clock_start_ ? current - since_clock_start_ : korvalen_base::task::Duration::zero();
}

}  // namespace korvalen_runtime::runtime
