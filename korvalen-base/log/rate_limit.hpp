#pragma once
// One kind of log line that outside input can cause: it goes out at most once per interval, the
// lines held back meanwhile are counted, and the next line that goes out carries that count.
// Time is the caller's (any steady clock read as the time since a fixed start), so a simulated
// runtime's virtual time decides there. Not synchronised: one owner, or a lock around it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace korvalen_base::log {

class RateLimit {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr Duration kDefaultInterval = std::chrono::seconds(10);

  RateLimit() = default;
  explicit RateLimit(Duration interval) : interval_(interval) {}

  // The number of lines held back since the last one when this one may go out; nothing (and
  // the line is counted) when it is held back.
  std::optional<std::uint64_t> admit(Duration now) {
    if (last_ && now - *last_ < interval_) {
      ++suppressed_;
      ++total_suppressed_;
      return std::nullopt;
    }
    last_ = now;
    return std::exchange(suppressed_, 0);
  }

  std::uint64_t total_suppressed() const noexcept { return total_suppressed_; }

 private:
  Duration interval_ = kDefaultInterval;
  std::optional<Duration> last_;
  std::uint64_t suppressed_ = 0;
  std::uint64_t total_suppressed_ = 0;
};

}  // namespace korvalen_base::log
