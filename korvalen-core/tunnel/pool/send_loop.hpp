#pragma once
// The pool's send loop: an owner message, wrapped by one of the pool's outbound tunnels into
// tunnel messages for its first hop, goes out through the router's routing table one message at
// a time, each finished (layered) only when it is taken. A refused message is logged and lost;
// the loop goes on. Only the first message of a delivery with feedback carries the feedback.
// Its warnings come once per message that remote traffic can make us send, so they are limited
// by the scope the caller opens (the pool task's own limits, see log/limited.hpp).
//
// Generic over the tunnel and the table so that this module needs neither:
// - `Tunnel`: `send_to_router(RouterId, bytes)` and `send_to_tunnel(RouterId, TunnelId, bytes)`
//   giving an `ErrorOr` of messages with `first_hop()` and `next()` (optional bytes), and
//   `tunnel_id()`;
// - `Table`: `send_message(RouterId, bytes)` and `send_message_with_feedback(RouterId, bytes,
//   feedback)`, each a `Result<void, RoutingError>`.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "korvalen-core/error/routing_error.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"
#include "korvalen-core/tunnel/pool/message.hpp"
#include "korvalen-core/tunnel/pool/shutdown.hpp"
#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::tunnel::pool {

using PoolFeedback = korvalen_base::task::OneshotSender<korvalen_base::task::Unit>;

// Which sending form a loop runs, with the fields its warnings name.
struct SendForm {
  struct WithFeedback {
    primitives::TunnelId gateway;  // the named outbound tunnel
  };
  struct Router {
    primitives::TunnelId outbound_gateway;
  };
  struct Tunnel {
    primitives::RouterId ibgw_router_id;
    primitives::TunnelId ibgw_tunnel_id;
    primitives::TunnelId obgw_tunnel_id;
  };
  std::variant<WithFeedback, Router, Tunnel> value;
};

struct SendOutcome {
  // Every message of the send, refused ones included.
  std::size_t fragments = 0;
  // Handed back when no message took it; dropping it reads as closed on the waiting side.
  std::optional<PoolFeedback> unused_feedback;
};

namespace detail {

inline void warn_refused(std::string_view name, const SendForm& form, const error::RoutingError& error) {
  constexpr std::string_view kText = "failed to send tunnel message to router";
  if (const auto* f = std::get_if<SendForm::WithFeedback>(&form.value)) {
    KLOG_WARN_LIMITED(kPoolTarget, kText, KV("name", name), KV("gateway", f->gateway.value()), KV("error", error.debug()));
  } else if (const auto* r = std::get_if<SendForm::Router>(&form.value)) {
    KLOG_WARN_LIMITED(kPoolTarget, kText, KV("name", name), KV("outbound_gateway", r->outbound_gateway.value()),
              KV("error", error.debug()));
  } else {
    const auto& t = std::get<SendForm::Tunnel>(form.value);
    KLOG_WARN_LIMITED(kPoolTarget, kText, KV("name", name), KV("ibgw_router_id", t.ibgw_router_id),
              KV("ibgw_tunnel_id", t.ibgw_tunnel_id.value()), KV("obgw_tunnel_id", t.obgw_tunnel_id.value()),
              KV("error", error.debug()));
  }
}

}  // namespace detail

template <class Messages, class Table>
SendOutcome send_via_tunnel(std::string_view name, Messages& messages, const Table& table, const SendForm& form,
                            std::optional<PoolFeedback> feedback) {
  SendOutcome outcome;
  const primitives::RouterId first_hop = messages.first_hop();
  while (auto bytes = messages.next()) {
    auto sent = feedback ? table.send_message_with_feedback(first_hop, std::move(*bytes), *std::exchange(feedback, {}))
                         : table.send_message(first_hop, std::move(*bytes));
    if (!sent.ok()) detail::warn_refused(name, form, sent.error());
    ++outcome.fragments;
  }
  outcome.unused_feedback = std::move(feedback);
  return outcome;
}

// One sending element of the pool's channel through `tunnel` (the pool chose it). A message the
// tunnel cannot carry (over its fragment limit) is dropped with a WARN and its feedback released.
template <class Tunnel, class Table>
SendOutcome send_through_tunnel(std::string_view name, const Tunnel& tunnel, TunnelPoolMessage message,
                                const Table& table) {
  auto too_large = [&](std::size_t size, const auto& error) {
    KLOG_WARN(kPoolTarget, "message does not fit into a tunnel", KV("name", name),
              KV("tunnel", tunnel.tunnel_id().value()), KV("message_len", size), KV("error", error.debug()));
    return SendOutcome{};
  };
  if (auto* with_feedback = std::get_if<TunnelPoolMessage::RouterDeliveryWithFeedback>(&message.value)) {
    auto messages = tunnel.send_to_router(with_feedback->router_id, with_feedback->message);
    if (!messages.ok()) return too_large(with_feedback->message.size(), messages.error());
    return send_via_tunnel(name, messages.value(), table, SendForm{SendForm::WithFeedback{with_feedback->tunnel_id}},
                           std::move(with_feedback->feedback));
  }
  if (auto* router = std::get_if<TunnelPoolMessage::RouterDelivery>(&message.value)) {
    auto messages = tunnel.send_to_router(router->router_id, router->message);
    if (!messages.ok()) return too_large(router->message.size(), messages.error());
    return send_via_tunnel(name, messages.value(), table, SendForm{SendForm::Router{tunnel.tunnel_id()}}, std::nullopt);
  }
  if (auto* gateway = std::get_if<TunnelPoolMessage::TunnelDelivery>(&message.value)) {
    KLOG_TRACE(kPoolTarget, "send tunnel message to remote destination", KV("name", name),
               KV("outbound_gateway", tunnel.tunnel_id().value()));
    auto messages = tunnel.send_to_tunnel(gateway->router_id, gateway->tunnel_id, gateway->message);
    if (!messages.ok()) return too_large(gateway->message.size(), messages.error());
    return send_via_tunnel(name, messages.value(), table,
                           SendForm{SendForm::Tunnel{gateway->router_id, gateway->tunnel_id, tunnel.tunnel_id()}},
                           std::nullopt);
  }
  return SendOutcome{};
}

}  // namespace korvalen_core::tunnel::pool
