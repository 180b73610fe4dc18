#pragma once
// Bounds the lines SAM clients can make the bridge log: one RateLimit per kind of line, keyed by
// the line's text, shared by every connection of one server (the next line of a kind carries
// the count held back as "suppressed"). The clock is the caller's, so the simulated runtime's
// virtual time decides there.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/rate_limit.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::sam::parser {

class SamLogLimiter {
 public:
  using Clock = std::function<korvalen_base::task::Duration()>;
  static constexpr korvalen_base::task::Duration kInterval = std::chrono::seconds(10);

  explicit SamLogLimiter(Clock clock) : clock_(std::move(clock)) {}

  // Time since `R::now()` at creation.
  template <class R>
  static std::shared_ptr<SamLogLimiter> create() {
    return std::make_shared<SamLogLimiter>([start = R::now()] { return start.elapsed(); });
  }

  // The number of lines of this kind held back since the last one when this one may go out;
  // nothing (and the line is counted) when it is held back.
  std::optional<std::uint64_t> admit(std::string_view message);
  std::uint64_t total_suppressed() const;

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  // A few dozen kinds at most, so a linear search is cheaper than hashing.
  std::vector<std::pair<std::string_view, korvalen_base::log::RateLimit>> slots_;
};

// Without a limiter every line goes out (tools and tests that drive the parser alone).
inline std::optional<std::uint64_t> admit(SamLogLimiter* limiter, std::string_view message) {
  if (limiter == nullptr) return std::uint64_t{0};
  return limiter->admit(message);
}

}  // namespace korvalen_core::sam::parser

// A log line that a client can cause: only when its level is enabled and its kind is admitted,
// with the count held back as the field "suppressed". `message` must be a string literal.
#define KORVALEN_SAM_LOG(limiter, level, target, message, ...)                                          \
  do {                                                                                                  \
    static ::korvalen_base::log::Site korvalen_sam_site_{target};                                       \
    if (korvalen_sam_site_.enabled(level)) {                                                            \
      if (const auto korvalen_sam_admitted_ = ::korvalen_core::sam::parser::admit((limiter), (message))) { \
        ::korvalen_base::log::emit(korvalen_sam_site_, level, message,                                  \
                                   {__VA_ARGS__ __VA_OPT__(, ) KV("suppressed", *korvalen_sam_admitted_)}); \
      }                                                                                                 \
    }                                                                                                   \
  } while (0)
