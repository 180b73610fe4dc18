#pragma once
// Lines a peer can make a session log once per packet go out at most once per interval and
// kind; the lines held back meanwhile are counted and reported with the next one.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "korvalen-base/task/time.hpp"

namespace korvalen_core::transport::ssu2 {

enum class SessionLogKind : std::size_t { Unauthenticated, Malformed, SendRefused, DispatchFailed, Count };

class SessionLogGate {
 public:
  using Duration = korvalen_base::task::Duration;
  static constexpr Duration kInterval = std::chrono::seconds(10);

  // The count of lines held back since the last one of this kind when this one may go out;
  // nothing (it is counted) otherwise. `now` is the caller's monotonic clock.
  std::optional<std::uint64_t> admit(SessionLogKind kind, Duration now) noexcept {
    auto& slot = slots_[static_cast<std::size_t>(kind)];
    if (slot.last && now - *slot.last < kInterval) {
      ++slot.suppressed;
      return std::nullopt;
    }
    slot.last = now;
    const auto held = slot.suppressed;
    slot.suppressed = 0;
    return held;
  }

 private:
  struct Slot {
    std::optional<Duration> last;
    std::uint64_t suppressed = 0;
  };
  std::array<Slot, static_cast<std::size_t>(SessionLogKind::Count)> slots_{};
};

}  // namespace korvalen_core::transport::ssu2
