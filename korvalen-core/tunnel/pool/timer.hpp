#pragma once
// TunnelTimer: one tunnel's warning or end, a task of the pool's timer set. It sleeps on the
// runtime's delay and finishes with its event; it is never re-armed and dies with its set.

#include <chrono>
#include <optional>
#include <variant>

#include "korvalen-core/primitives/tunnel_id.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::tunnel::pool {

inline constexpr std::chrono::seconds kTunnelExpiringAfter{540};
inline constexpr std::chrono::seconds kTunnelLifetime{600};

struct TunnelTimerEvent {
  struct OutboundExpiring {
    primitives::TunnelId tunnel_id;
  };
  // Carries the gateway's tunnel id.
  struct InboundExpiring {
    primitives::TunnelId tunnel_id;
  };
  struct OutboundExpired {
    primitives::TunnelId tunnel_id;
  };
  std::variant<OutboundExpiring, InboundExpiring, OutboundExpired> value;
};

template <class R>
class TunnelTimer {
 public:
  using Output = TunnelTimerEvent;

  static TunnelTimer outbound_expiring(primitives::TunnelId id) {
    return TunnelTimer(kTunnelExpiringAfter, {TunnelTimerEvent::OutboundExpiring{id}});
  }
  static TunnelTimer inbound_expiring(primitives::TunnelId gateway_tunnel_id) {
    return TunnelTimer(kTunnelExpiringAfter, {TunnelTimerEvent::InboundExpiring{gateway_tunnel_id}});
  }
  static TunnelTimer outbound_expired(primitives::TunnelId id) {
    return TunnelTimer(kTunnelLifetime, {TunnelTimerEvent::OutboundExpired{id}});
  }

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (!delay_) delay_.emplace(R::delay(after_));
    if (delay_->poll(cx).is_pending()) return korvalen_base::task::Pending;
    return event_;
  }

 private:
  TunnelTimer(korvalen_base::task::Duration after, TunnelTimerEvent event) : after_(after), event_(event) {}

  korvalen_base::task::Duration after_;
  TunnelTimerEvent event_;
  // Armed at the first poll: the timer counts from when its set first runs it.
  std::optional<decltype(R::delay(korvalen_base::task::Duration{}))> delay_;
};

}  // namespace korvalen_core::tunnel::pool
