#pragma once
// A point on the simulation's virtual monotonic clock.

#include <compare>
#include <cstdint>

#include "korvalen-base/task/time.hpp"

namespace korvalen_runtime::sim {

class SimInstant {
 public:
  SimInstant() = default;
  explicit SimInstant(std::int64_t ns) noexcept : ns_(ns) {}

  // Virtual time from this instant to now; zero when it lies in the future.
  korvalen_base::task::Duration elapsed() const noexcept;
  // Virtual time since the simulation started.
  korvalen_base::task::Duration since_start() const noexcept { return korvalen_base::task::Duration(ns_); }
  std::int64_t nanos() const noexcept { return ns_; }

  SimInstant operator+(korvalen_base::task::Duration d) const noexcept { return SimInstant(ns_ + d.count()); }
  korvalen_base::task::Duration operator-(const SimInstant& earlier) const noexcept { return korvalen_base::task::Duration(ns_ - earlier.ns_); }
  auto operator<=>(const SimInstant&) const = default;

 private:
  std::int64_t ns_ = 0;
};

}  // namespace korvalen_runtime::sim
