#pragma once
// The last handshake datagram a pending SSU2 session sent, with the delays of its resends. The
// first timer starts when the object is made, that is when the datagram leaves; every resend is
// the stored bytes unchanged; one full last delay after the last resend the handshake has timed
// out. Each new handshake message replaces the object, so its schedule starts over.

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <variant>
#include <vector>

#include "korvalen-base/task/waker.hpp"
#include "korvalen-base/task/poll.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::transport::ssu2 {

struct RetransmissionResend {
  std::vector<std::uint8_t> packet;
};
struct RetransmissionTimedOut {};
using RetransmissionEvent = std::variant<RetransmissionResend, RetransmissionTimedOut>;

template <class R>
class PendingRetransmission {
 public:
  using Duration = korvalen_base::task::Duration;

  // TokenRequest: resent at 3 s and 9 s, timed out at 15 s.
  static PendingRetransmission new_token_request(std::vector<std::uint8_t> packet) {
    using namespace std::chrono_literals;
    return PendingRetransmission(std::move(packet), 3s, {6s, 6s});
  }
  // SessionRequest, SessionConfirmed: resent at 1.25, 3.75 and 8.75 s, timed out at 15 s.
  static PendingRetransmission new_outbound(std::vector<std::uint8_t> packet) {
    using namespace std::chrono_literals;
    return PendingRetransmission(std::move(packet), 1250ms, {2500ms, 5s, 6250ms});
  }
  // SessionCreated: resent at 1, 3 and 7 s, timed out at 12 s.
  static PendingRetransmission new_inbound(std::vector<std::uint8_t> packet) {
    using namespace std::chrono_literals;
    return PendingRetransmission(std::move(packet), 1s, {2s, 4s, 5s});
  }

  // Nothing to resend: only the deadline (an inbound handshake before its SessionRequest).
  static PendingRetransmission deadline(Duration after) { return PendingRetransmission({}, after, {}); }

  // Pending until the armed timer fires; then a copy to resend, or, with no delay left, the
  // time-out (final).
  korvalen_base::task::Poll<RetransmissionEvent> poll(korvalen_base::task::Context& cx) {
    if (timer_.poll(cx).is_pending()) return korvalen_base::task::Pending;
    if (delays_.empty()) return RetransmissionEvent{RetransmissionTimedOut{}};
    timer_ = R::timer(delays_.front());
    delays_.pop_front();
    // Register the task with the new timer before handing the copy out.
    (void)timer_.poll(cx);
    return RetransmissionEvent{RetransmissionResend{packet_}};
  }

  const std::vector<std::uint8_t>& packet() const noexcept { return packet_; }

 private:
  PendingRetransmission(std::vector<std::uint8_t> packet, Duration first, std::initializer_list<Duration> delays)
      : packet_(std::move(packet)), delays_(delays), timer_(R::timer(first)) {}

  std::vector<std::uint8_t> packet_;
  std::deque<Duration> delays_;
  typename R::Timer timer_;
};

}  // namespace korvalen_core::transport::ssu2
