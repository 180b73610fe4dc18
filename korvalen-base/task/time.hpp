#pragma once
// Durations of the runtime interface: whole seconds plus nanoseconds, held as nanoseconds.

#include <chrono>

namespace korvalen_base::task {

using Duration = std::chrono::nanoseconds;

// The far deadline used when now + duration would overflow: 30 years of 365 days.
inline constexpr Duration kFarFuture = std::chrono::seconds(946'080'000);

}  // namespace korvalen_base::task
