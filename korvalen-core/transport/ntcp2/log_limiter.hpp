#pragma once
// Bounds what remote peers can make us log: one RateLimit per kind of line (the next line of a
// kind carries the count held back, as "suppressed"), shared by the listener, the handshakes and
// the sessions of one transport. The clock is the caller's, so the simulated runtime's virtual
// time decides there.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/rate_limit.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::transport::ntcp2 {

enum class LogKind : std::size_t {
  LocalAddressRefused,
  HandshakeLimit,
  SourceHandshakeLimit,
  NetworkHandshakeLimit,
  SessionLimit,
  ClockSkew,
  ReplayedRequest,
  NetworkIdMismatch,
  VersionMismatch,
  BadRouterInfo,
  AcceptFailed,
  NetworkMismatch,
  AcceptError,
  DispatchFailed,
  Count,
};

class LogLimiter {
 public:
  using Clock = std::function<korvalen_base::task::Duration()>;
  static constexpr korvalen_base::task::Duration kDefaultInterval = std::chrono::seconds(10);

  explicit LogLimiter(Clock clock, korvalen_base::task::Duration interval = kDefaultInterval)
      : clock_(std::move(clock)) {
    slots_.fill(korvalen_base::log::RateLimit(interval));
  }

  // The number of lines of this kind held back since the last one when this one may go out;
  // nothing (and the line is counted) when it is held back.
  std::optional<std::uint64_t> admit(LogKind kind);
  // Every line held back so far, of all kinds.
  std::uint64_t total_suppressed() const;
  // Opens in `scope` the limits of what the parsers below a handshake log (a peer's router
  // info), shared by all the handshakes of the transport.
  void limit_parsers(std::optional<korvalen_base::log::LimitScope>& scope) {
    scope.emplace(parser_lines_, clock_(), &mutex_);
  }

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::array<korvalen_base::log::RateLimit, static_cast<std::size_t>(LogKind::Count)> slots_{};
  korvalen_base::log::LineLimits parser_lines_;
};

// Without a limiter every line goes out (tools and fuzzers that make one handshake).
inline std::optional<std::uint64_t> admit(LogLimiter* limiter, LogKind kind) {
  return limiter != nullptr ? limiter->admit(kind) : std::optional<std::uint64_t>(0);
}

}  // namespace korvalen_core::transport::ntcp2
