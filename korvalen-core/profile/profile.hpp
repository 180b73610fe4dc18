#pragma once
// What the router has counted about one other router: three wall-clock times (durations since
// the UNIX epoch) and eleven counters.

#include <chrono>
#include <cstdint>
#include <optional>

namespace korvalen_core::profile {

struct Profile {
  using Time = std::chrono::nanoseconds;

  Time last_activity{0};
  std::optional<Time> last_declined;
  std::optional<Time> last_dial_failure;
  std::uint64_t num_accepted = 0;
  std::uint64_t num_connection = 0;
  std::uint64_t num_dial_failures = 0;
  std::uint64_t num_lookup_failures = 0;
  std::uint64_t num_lookup_no_responses = 0;
  std::uint64_t num_lookup_successes = 0;
  std::uint64_t num_rejected = 0;
  std::uint64_t num_selected = 0;
  std::uint64_t num_test_failures = 0;
  std::uint64_t num_test_successes = 0;
  std::uint64_t num_unaswered = 0;

  bool operator==(const Profile&) const = default;
};

}  // namespace korvalen_core::profile
