/*
 * Keeps the count of held-back lines under one mutex for callers on different threads.
 */
#include "korvalen-core/transport/ntcp2/log_limiter.hpp"

namespace korvalen_core::transport::ntcp2 {

std::optional<std::uint64_t> LogLimiter::admit(LogKind kind) {
  // The caller's clock runs before the lock is taken, so it adds no time under it.
  const auto now = clock_();
  std::lock_guard guard(mutex_);
  return slots_[static_cast<std::size_t>(kind)].admit(now);
}

std::uint64_t LogLimiter::total_suppressed() const {
  std::lock_guard guard(mutex_);
  std::uint64_t total = 0;
  for (const auto& slot : slots_) total += slot.total_suppressed();
  return total + parser_lines_.total_suppressed();
}

}  // namespace korvalen_core::transport::ntcp2
