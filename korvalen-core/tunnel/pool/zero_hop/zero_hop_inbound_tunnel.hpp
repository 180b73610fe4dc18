#pragma once
// ZeroHopInboundTunnel: an inbound tunnel without hops whose gateway and endpoint are this
// router, for the reply of one outbound build. It takes at most one message from its 1-slot
// channel, unwraps it from its TunnelGateway body (whatever the message's type) and hands it to
// the build's listener. It lives while that listener waits (the listener drops its receiver
// when it gives up), at most the listener's dial wait plus its reply wait from its creation, so
// a slow first dial does not close the reply path before the reply is due. However it ends, its
// tunnel id leaves the routing table.

#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/i2np/tunnel_gateway.hpp"
#include "korvalen-core/ids/tunnel_id.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::tunnel::pool::zero_hop {

inline constexpr const char* kZeroHopTarget = "korvalen::tunnel::pool::zero-hop";
// The build listener's 120-second dial wait and 8-second reply wait.
inline constexpr std::chrono::seconds kZeroHopLifetime{128};

template <class R>
class ZeroHopInboundTunnel {
 public:
  using Output = korvalen_base::task::Unit;
  using ReplyReceiver = korvalen_base::task::OneshotReceiver<i2np::Message>;

  // Registers a fresh tunnel id; the receiver gets the reply, or closes when the tunnel ends
  // without one.
  static std::tuple<ZeroHopInboundTunnel, ids::TunnelId, ReplyReceiver> create(TunnelRoutingTable routing_table) {
    auto [tunnel_id, tunnel_rx] = routing_table.insert_tunnel(1, &R::random_u64);
    auto [reply_tx, reply_rx] = korvalen_base::task::oneshot<i2np::Message>();
    ZeroHopInboundTunnel tunnel(std::move(routing_table), tunnel_id, std::move(tunnel_rx), std::move(reply_tx));
    return {std::move(tunnel), tunnel_id, std::move(reply_rx)};
  }

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (done_) return Output{};
    auto received = tunnel_rx_.poll_recv(cx);
    if (received.is_ready()) {
      if (auto message = received.take()) {
        deliver(std::move(*message));
      } else {
        KLOG_DEBUG(kZeroHopTarget, "channel closed while waiting for build response",
                   KV("zero_hop_tunnel", tunnel_id_.value()));
      }
      return finish();
    }
    if (reply_tx_ && reply_tx_->poll_closed(cx).is_ready()) return finish();
    if (timer_.poll(cx).is_pending()) return korvalen_base::task::Pending;
    KLOG_TRACE(kZeroHopTarget, "zero-hop tunnel expired before reply", KV("zero_hop_tunnel", tunnel_id_.value()));
    return finish();
  }

 private:
  using Timer = decltype(R::delay(korvalen_base::task::Duration{}));

  ZeroHopInboundTunnel(TunnelRoutingTable routing_table, ids::TunnelId tunnel_id, MessageReceiver tunnel_rx,
                       korvalen_base::task::OneshotSender<i2np::Message> reply_tx)
      : routing_table_(std::move(routing_table)),
        tunnel_id_(tunnel_id),
        tunnel_rx_(std::move(tunnel_rx)),
        reply_tx_(std::move(reply_tx)),
        timer_(R::delay(kZeroHopLifetime)) {}

  void deliver(i2np::Message message) {
    const auto type = i2np::debug(message.message_type);
    KLOG_TRACE(kZeroHopTarget, "handle message", KV("tunnel_id", tunnel_id_.value()), KV("message_type", type));
    auto gateway = i2np::TunnelGateway::parse(message.payload);
    if (!gateway) {
      KLOG_WARN(kZeroHopTarget, "invalid message, expected `TunnelGateway`", KV("tunnel_id", tunnel_id_.value()),
                KV("message_type", type));
      return;
    }
    auto reply = i2np::Message::parse_standard(gateway->payload);
    if (!reply) {
      KLOG_WARN(kZeroHopTarget, "invalid message, expected standard i2np message", KV("tunnel_id", tunnel_id_.value()),
                KV("message_type", type));
      return;
    }
    if (reply_tx_) std::exchange(reply_tx_, std::nullopt)->send(std::move(*reply));
  }

  Output finish() {
    done_ = true;
    routing_table_.remove_tunnel(tunnel_id_);
    reply_tx_.reset();
    return Output{};
  }

  TunnelRoutingTable routing_table_;
  ids::TunnelId tunnel_id_;
  MessageReceiver tunnel_rx_;
  std::optional<korvalen_base::task::OneshotSender<i2np::Message>> reply_tx_;
  Timer timer_;
  bool done_ = false;
};

}  // namespace korvalen_core::tunnel::pool::zero_hop
