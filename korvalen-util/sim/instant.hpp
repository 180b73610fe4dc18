#pragma once
// A point on the simulation's virtual monotonic clock.

#include <compare>
#include <cstdint>

#include "korvalen-util/task/time.hpp"

namespace korvalen_util::sim {

class SimInstant {
 public:
  SimInstant() = default;
  explicit SimInstant(std::int64_t ns) noexcept : ns_(ns) {}

  // Virtual time from this instant to now; zero when it lies in the future.
  task::Duration elapsed() const noexcept;
  // Virtual time since the simulation started.
  task::Duration since_start() const noexcept { return task::Duration(ns_); }
  std::int64_t nanos() const noexcept { return ns_; }

  SimInstant operator+(task::Duration d) const noexcept { return SimInstant(ns_ + d.count()); }
  task::Duration operator-(const SimInstant& earlier) const noexcept { return task::Duration(ns_ - earlier.ns_); }
  auto operator<=>(const SimInstant&) const = default;

 private:
  std::int64_t ns_ = 0;
};

}  // namespace korvalen_util::sim
