/*
 * Finds or creates the rate limit for a line's text and asks it whether the line may go out.
 */
#include "korvalen-core/sam/parser/log_limiter.hpp"

namespace korvalen_core::sam::parser {

std::optional<std::uint64_t> SamLogLimiter::admit(std::string_view message) {
  const auto now = clock_();
  std::lock_guard guard(mutex_);
  for (auto& [text, limit] : slots_) {
    if (text == message) return limit.admit(now);
  }
  // Only the view is stored, so the message's characters must outlive the limiter.
  slots_.emplace_back(message, korvalen_base::log::RateLimit(kInterval));
  return slots_.back().second.admit(now);
}

std::uint64_t SamLogLimiter::total_suppressed() const {
  std::lock_guard guard(mutex_);
  std::uint64_t total = 0;
  for (const auto& slot : slots_) total += slot.second.total_suppressed();
  return total;
}

}  // namespace korvalen_core::sam::parser
