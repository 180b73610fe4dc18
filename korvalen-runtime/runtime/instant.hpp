#pragma once
// A point on the monotonic clock.

#include <compare>

#include "korvalen-base/task/time.hpp"

namespace korvalen_runtime::runtime {

class Instant {
 public:
  Instant() = default;
  static Instant now() noexcept;

  // Time from this instant to now; zero when the instant lies in the future.
  korvalen_base::task::Duration elapsed() const noexcept;

  auto operator<=>(const Instant&) const = default;

 private:
  explicit Instant(korvalen_base::task::Duration since_clock_start) noexcept : since_clock_start_(since_clock_start) {}
  korvalen_base::task::Duration since_clock_start_{0};
};

}  // namespace korvalen_runtime::runtime
