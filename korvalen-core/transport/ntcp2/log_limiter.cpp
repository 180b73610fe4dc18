#include "korvalen-core/transport/ntcp2/log_limiter.hpp"

#include <utility>

namespace korvalen_core::transport::ntcp2 {

std::optional<std::uint64_t> LogLimiter::admit(LogKind kind) {
  const auto now = clock_();
  std::lock_guard guard(mutex_);
  auto& slot = slots_[static_cast<std::size_t>(kind)];
  if (slot.last && now - *slot.last < interval_) {
    ++slot.suppressed;
    ++total_suppressed_;
    return std::nullopt;
  }
  slot.last = now;
  return std::exchange(slot.suppressed, 0);
}

std::uint64_t LogLimiter::total_suppressed() const {
  std::lock_guard guard(mutex_);
  return total_suppressed_;
}

}  // namespace korvalen_core::transport::ntcp2
