#pragma once
// Bounds the lines I2CP clients can make the router log: one RateLimit per kind of line, keyed by
// the line's text, shared by every connection of one server (the next line of a kind carries the
// count held back as "suppressed"). The clock is the caller's, so the simulated runtime's virtual
// time decides there.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/rate_limit.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::i2cp {

class I2cpLogLimiter {
 public:
  using Clock = std::function<korvalen_base::task::Duration()>;
  static constexpr korvalen_base::task::Duration kInterval = std::chrono::seconds(10);

  explicit I2cpLogLimiter(Clock clock) : clock_(std::move(clock)) {}

  template <class R>
  static std::shared_ptr<I2cpLogLimiter> create() {
    return std::make_shared<I2cpLogLimiter>([start = R::now()] { return start.elapsed(); });
  }

  std::optional<std::uint64_t> admit(std::string_view message) {
    const auto now = clock_();
    std::lock_guard guard(mutex_);
    for (auto& [text, limit] : slots_) {
      if (text == message) return limit.admit(now);
    }
    slots_.emplace_back(message, korvalen_base::log::RateLimit(kInterval));
    return slots_.back().second.admit(now);
  }

  // For a LimitScope around the shared wire parsers (destinations, lease sets, payload headers),
  // whose own lines the clients' input can cause too.
  korvalen_base::log::LineLimits& wire_limits() noexcept { return wire_limits_; }
  std::mutex& wire_lock() noexcept { return wire_lock_; }
  korvalen_base::task::Duration now() const { return clock_(); }

 private:
  Clock clock_;
  std::mutex mutex_;
  korvalen_base::log::LineLimits wire_limits_{kInterval};
  std::mutex wire_lock_;
  std::vector<std::pair<std::string_view, korvalen_base::log::RateLimit>> slots_;
};

// Without a limiter every line goes out (tools and tests that drive the parser alone).
inline std::optional<std::uint64_t> admit(I2cpLogLimiter* limiter, std::string_view message) {
  if (limiter == nullptr) return std::uint64_t{0};
  return limiter->admit(message);
}

}  // namespace korvalen_core::i2cp

// A log line that a client can cause: only when its level is enabled and its kind is admitted,
// with the count held back as the field "suppressed". `message` must be a string literal.
#define KORVALEN_I2CP_LOG(limiter, level, target, message, ...)                                          \
  do {                                                                                                   \
    static ::korvalen_base::log::Site korvalen_i2cp_site_{target};                                       \
    if (korvalen_i2cp_site_.enabled(level)) {                                                            \
      if (const auto korvalen_i2cp_admitted_ = ::korvalen_core::i2cp::admit((limiter), (message))) {     \
        ::korvalen_base::log::emit(korvalen_i2cp_site_, level, message,                                  \
                                   {__VA_ARGS__ __VA_OPT__(, ) KV("suppressed", *korvalen_i2cp_admitted_)}); \
      }                                                                                                  \
    }                                                                                                    \
  } while (0)
#define KORVALEN_I2CP_WARN(limiter, target, message, ...) \
  KORVALEN_I2CP_LOG(limiter, ::korvalen_base::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
