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

  static constexpr Time kFailingWindow = std::chrono::seconds(180);

  // Declined or failed a dial within the last 180 seconds, or rejects more than four times as
  // often as it accepts. A stored time later than `now` counts as no time elapsed.
  bool is_failing_at(Time now) const noexcept {
    auto recent = [now](const std::optional<Time>& at) { return at && (now < *at || now - *at < kFailingWindow); };
    if (recent(last_declined)) return true;
    if (recent(last_dial_failure)) return true;
    return 4 * num_accepted < num_rejected;
  }
  // The same against the runtime's wall clock.
  template <class R>
  bool is_failing() const noexcept {
    return is_failing_at(R::time_since_epoch());
  }

  // Times after `now` were read from a clock that has since been set back (or stored by one):
  // they become `now`. Left as they are, a clock that ran an hour ahead would keep every router
  // it marked failing for that hour.
  void pull_back_to(Time now) noexcept {
    for (auto* at : {&last_declined, &last_dial_failure})
      if (*at && **at > now) *at = now;
    if (last_activity > now) last_activity = now;
  }

  // Tunnel build answers: accepted, rejected and never answered requests.
  std::uint64_t num_answers() const noexcept { return num_accepted + num_rejected + num_unaswered; }
};

}  // namespace korvalen_core::profile
