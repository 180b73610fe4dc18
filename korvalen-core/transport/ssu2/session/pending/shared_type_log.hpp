#pragma once
// The limit on "unsupported message type" warnings that the socket shares with its handshake
// tasks, and the limits of the other lines their datagrams make them log. A handshake ends at
// its first unreadable datagram, so a limit of its own would let every new handshake log once;
// this one holds across all of them. The tasks may run on other threads than the socket, hence
// the lock, held only while a limit is read.

#include <memory>
#include <mutex>

#include "korvalen-core/transport/ssu2/message/header.hpp"
#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/rate_limit.hpp"

namespace korvalen_core::transport::ssu2 {

template <class R>
class SharedTypeLog {
 public:
  static std::shared_ptr<SharedTypeLog> create() { return std::make_shared<SharedTypeLog>(); }

  // What the header reader takes, read now on the one clock of every sharer.
  UnsupportedTypeLog view() { return UnsupportedTypeLog{&limit_, &lock_, start_.elapsed()}; }
  std::uint64_t total_suppressed() {
    std::lock_guard guard(lock_);
    return limit_.total_suppressed();
  }
  // The scope in which what a handshake and the parsers below it log about a datagram is
  // limited across all the handshakes, under the same lock.
  korvalen_base::log::LimitScope limit_lines() {
    return korvalen_base::log::LimitScope(lines_, start_.elapsed(), &lock_);
  }
  std::uint64_t suppressed_lines() {
    std::lock_guard guard(lock_);
    return lines_.total_suppressed();
  }

 private:
  typename R::Instant start_ = R::now();
  std::mutex lock_;
  korvalen_base::log::RateLimit limit_;
  korvalen_base::log::LineLimits lines_;
};

}  // namespace korvalen_core::transport::ssu2
