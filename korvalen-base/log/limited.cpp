/*
 * Counts and limits lines per message text, and keeps each thread's open scopes as a linked stack,
 * so scopes must close in reverse order on the thread that opened them.
 */
#include "korvalen-base/log/limited.hpp"

namespace korvalen_base::log {

namespace {
thread_local LimitScope* innermost = nullptr;
}  // namespace

std::optional<std::uint64_t> LineLimits::admit(std::string_view message, RateLimit::Duration now) {
  Slot* slot = nullptr;
  for (std::size_t i = 0; i < used_; ++i) {
    if (slots_[i].message == message) {
      slot = &slots_[i];
      break;
    }
  }
  if (!slot) {
    if (used_ < kMaxKinds) {
      slots_[used_] = Slot{message, RateLimit(interval_)};
      slot = &slots_[used_++];
    } else {
      // Once the table is full, further texts share the last slot with its first text, so one can
      // hold back another.
      slot = &slots_[kMaxKinds - 1];
    }
  }
  auto admitted = slot->limit.admit(now);
  if (!admitted) ++total_suppressed_;
  return admitted;
}

LimitScope::LimitScope(LineLimits& limits, RateLimit::Duration now, std::mutex* lock) noexcept
    : limits_(limits), now_(now), lock_(lock), previous_(innermost) {
  innermost = this;
}

LimitScope::~LimitScope() { innermost = previous_; }

LimitScope* LimitScope::current() noexcept { return innermost; }

}  // namespace korvalen_base::log
