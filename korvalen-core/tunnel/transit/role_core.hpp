#pragma once
// What the three transit roles share: the tunnel's channel, its 620-second lifetime (looked at
// before every message, so a busy tunnel ends on time too), the byte count flushed into the
// event handle on its tick, the byte budgets, and a cap of 64 messages per wake-up so that one
// tunnel cannot hold its worker thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "korvalen-core/events/event_handle.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/ids/tunnel_id.hpp"
#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-core/tunnel/replay_filter.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"
#include "korvalen-core/tunnel/transit/rate_limit.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::tunnel::transit {

inline constexpr Duration kRoleLifetime = std::chrono::seconds(620);
inline constexpr std::size_t kMessagesPerWake = 64;
// Every message a role builds expires this long after it was built.
inline constexpr Duration kBuiltMessageLifetime = std::chrono::seconds(8);
// The short-form header a received message is counted with.
inline constexpr std::size_t kShortHeaderBytes = 11;
// Lines about single messages a tunnel logs per second; the rest are only counted.
inline constexpr std::size_t kMessageLinesPerSecond = 10;

// Shared by the transit manager and every role it starts.
template <class R>
struct TransitShared {
  typename R::MetricsHandle metrics;
  TransitLimits limits;
  SharedByteBucket total;
  typename R::Instant origin;

  TransitShared(typename R::MetricsHandle metrics_handle, TransitLimits transit_limits)
      : metrics(std::move(metrics_handle)),
        limits(transit_limits),
        total(transit_limits.total_bytes_per_second, transit_limits.total_burst_bytes),
        origin(R::now()) {}

  Duration monotonic() const { return origin.elapsed(); }
};

template <class R>
class RoleCore {
 public:
  RoleCore(std::string_view target, ids::TunnelId tunnel_id, TunnelReceiver message_rx,
           events::EventHandle<R> event_handle, TransitShared<R> shared)
      : target_(target),
        tunnel_id_(tunnel_id),
        message_rx_(std::move(message_rx)),
        event_handle_(std::move(event_handle)),
        expiration_timer_(R::timer(kRoleLifetime)),
        bucket_(shared.limits.tunnel_bytes_per_second, shared.limits.tunnel_burst_bytes),
        shared_(std::move(shared)) {}

  ids::TunnelId tunnel_id() const noexcept { return tunnel_id_; }
  const typename R::MetricsHandle& metrics() const noexcept { return shared_.metrics; }
  Duration monotonic() const { return shared_.monotonic(); }
  void count(std::size_t bytes) noexcept { total_bytes_ += bytes; }
  // One message the role cannot use (of the wrong kind, malformed, for no one): dropped, counted.
  void count_dropped() const { shared_.metrics.counter(metrics::kDroppedDataCount).increment(1); }
  // Whether one more line about a single message may be logged this second.
  bool may_log() { return message_lines_.allow(shared_.monotonic()); }

  // Hands every waiting message to `on_message` (at most 64 per call), then, with the channel
  // empty, flushes the byte count on the tick and runs `on_idle`. Ready with the tunnel id
  // once the channel has closed or the lifetime has passed.
  template <class OnMessage, class OnIdle>
  korvalen_base::task::Poll<ids::TunnelId> run(korvalen_base::task::Context& cx, OnMessage&& on_message,
                                               OnIdle&& on_idle) {
    for (std::size_t handled = 0;; ++handled) {
      if (handled == kMessagesPerWake) {
        cx.waker().wake();
        return korvalen_base::task::Pending;
      }
      auto item = message_rx_.poll_recv(cx);
      if (item.is_pending()) break;
      auto message = item.take();
      if (!message) {
        KLOG_WARN(target_, "message channel closed", KV("tunnel_id", tunnel_id_));
        return tunnel_id_;
      }
      if (expiration_timer_.poll(cx).is_ready()) return tunnel_id_;
      const std::size_t bytes = message->payload.size() + kShortHeaderBytes;
      total_bytes_ += bytes;
      if (!within_budget(bytes)) {
        shared_.metrics.counter(metrics::kTransitDroppedRateCount).increment(1);
        continue;
      }
      on_message(std::move(*message));
    }
    if (event_handle_.poll_tick(cx).is_ready()) {
      event_handle_.transit_bandwidth(std::exchange(total_bytes_, 0));
    }
    if (expiration_timer_.poll(cx).is_ready()) return tunnel_id_;
    on_idle();
    return korvalen_base::task::Pending;
  }

 private:
  bool within_budget(std::uint64_t bytes) {
    const Duration now = shared_.monotonic();
    if (!bucket_.fits(bytes, now)) return false;
    if (!shared_.total.try_take(bytes, now)) return false;
    bucket_.take(bytes);
    return true;
  }

  std::string_view target_;
  ids::TunnelId tunnel_id_;
  TunnelReceiver message_rx_;
  events::EventHandle<R> event_handle_;
  typename R::Timer expiration_timer_;
  std::uint64_t total_bytes_ = 0;
  ByteBucket bucket_;
  TransitShared<R> shared_;
  RateLimit message_lines_{kMessageLinesPerSecond};
};

// A fresh 32-bit message id from the runtime.
template <class R>
std::uint32_t fresh_message_id() {
  return static_cast<std::uint32_t>(R::random_u64());
}

}  // namespace korvalen_core::tunnel::transit
