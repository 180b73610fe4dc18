#pragma once
// Bounds what any datagram can make the SSU2 socket log: each kind of line goes out at most once
// per interval, and the next one carries the count of those held back ("suppressed"). The clock
// is the runtime's, so virtual time decides in simulations.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "korvalen-base/task/time.hpp"

namespace korvalen_core::transport::ssu2 {

enum class Ssu2LogKind : std::size_t {
  UnableToHandle,
  NoAssociatedSession,
  PendingInboundLimit,
  SourceLimit,
  Count,
};

template <class R>
class Ssu2LogLimiter {
 public:
  static constexpr korvalen_base::task::Duration kInterval = std::chrono::seconds(10);

  // The lines held back since the last one when this one may go out; nothing otherwise.
  std::optional<std::uint64_t> admit(Ssu2LogKind kind) {
    auto& slot = slots_[static_cast<std::size_t>(kind)];
    const auto now = start_.elapsed();
    if (slot.last && now - *slot.last < kInterval) {
      ++slot.suppressed;
      return std::nullopt;
    }
    slot.last = now;
    return std::exchange(slot.suppressed, 0);
  }

  // The time since this limiter was made, for the limits its owner keeps elsewhere.
  korvalen_base::task::Duration elapsed() const { return start_.elapsed(); }

 private:
  struct Slot {
    std::optional<korvalen_base::task::Duration> last;
    std::uint64_t suppressed = 0;
  };
  typename R::Instant start_ = R::now();
  std::array<Slot, static_cast<std::size_t>(Ssu2LogKind::Count)> slots_{};
};

}  // namespace korvalen_core::transport::ssu2
