#pragma once
// Bounds the lines that remote destinations can make a destination's sessions log: one
// RateLimit per kind of line (the next line of a kind carries the count held back, as
// "suppressed"), shared by the manager's key context and all its sessions. The clock is the
// caller's, so the simulated runtime's virtual time decides there.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "korvalen-base/log/rate_limit.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::destination::session {

enum class SessionLine : std::size_t {
  ShortNewSession,
  UndecodableKey,
  ShortNewSessionReply,
  UnexpectedExistingSession,
  UnknownTag,
  MalformedGarlic,
  RefusedNextKey,
  NextKeyOutOfState,
  NextKeyIdTooLarge,
  NewSessionsWithoutReply,
  Count,
};

class SessionLog {
 public:
  using Clock = std::function<korvalen_base::task::Duration()>;
  static constexpr korvalen_base::task::Duration kInterval = std::chrono::seconds(10);

  explicit SessionLog(Clock clock) : clock_(std::move(clock)) { slots_.fill(korvalen_base::log::RateLimit(kInterval)); }

  // Time since `R::now()` at creation.
  template <class R>
  static std::shared_ptr<SessionLog> create() {
    return std::make_shared<SessionLog>([start = R::now()] { return start.elapsed(); });
  }

  // The number of lines of this kind held back since the last one when this one may go out;
  // nothing (and the line is counted) when it is held back.
  std::optional<std::uint64_t> admit(SessionLine line) {
    std::lock_guard guard(mutex_);
    return slots_[static_cast<std::size_t>(line)].admit(clock_());
  }

  std::uint64_t total_suppressed() const {
    std::lock_guard guard(mutex_);
    std::uint64_t total = 0;
    for (const auto& slot : slots_) total += slot.total_suppressed();
    return total;
  }

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::array<korvalen_base::log::RateLimit, static_cast<std::size_t>(SessionLine::Count)> slots_{};
};

// Without a limiter every line goes out (tools and tests that drive one piece alone).
inline std::optional<std::uint64_t> admit(SessionLog* log, SessionLine line) {
  if (log == nullptr) return std::uint64_t{0};
  return log->admit(line);
}

}  // namespace korvalen_core::destination::session
