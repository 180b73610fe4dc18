/*
 * Wires a tunnel pool to its owner, queues the owner's messages and renders pool events as text.
 * Events flow from pool to owner on one bounded channel, messages flow the other way on a second,
 * and a one-shot carries the shutdown request. An addressed message becomes one channel element
 * matching its chosen delivery, and is queued or refused without waiting.
 */
#include "korvalen-core/tunnel/pool/handle.hpp"

#include <fmt/format.h>

#include "korvalen-core/error/overloaded.hpp"

namespace korvalen_core::tunnel::pool {

// Moves the message and router id out, so the object is spent after one call, even a refused one.
// An outbound tunnel that was never named travels on as nullopt.
Result<void, error::ChannelError> TunnelSender::Addressed::try_send() && {
  std::optional<TunnelPoolMessage> element;
  if (auto* router = std::get_if<RouterTarget>(&delivery_)) {
    element.emplace(TunnelPoolMessage{
        TunnelPoolMessage::RouterDelivery{std::move(router->router_id), std::move(message_), outbound_tunnel_}});
  } else {
    // The variant has just two alternatives, so failing the router check leaves the tunnel target.
    auto& tunnel = std::get<TunnelTarget>(delivery_);
    element.emplace(TunnelPoolMessage{TunnelPoolMessage::TunnelDelivery{
        std::move(tunnel.router_id), tunnel.tunnel_id, std::move(message_), outbound_tunnel_}});
  }
  // A value coming back means refusal; an empty result means the element was queued.
  if (auto refused = sender_->try_send(std::move(*element))) {
    return err(refused->is_full() ? error::ChannelError::Full : error::ChannelError::Closed);
  }
  return Ok{};
}

std::pair<TunnelPoolHandle, TunnelPoolEnds> make_tunnel_pool_channels(TunnelPoolConfig config) {
  auto [event_tx, event_rx] = korvalen_base::task::channel<TunnelPoolEvent>(kPoolEventCapacity);
  auto [message_tx, message_rx] = korvalen_base::task::channel<TunnelPoolMessage>(kPoolMessageCapacity);
  auto [shutdown_tx, shutdown_rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
  // message_tx is copied here because the original moves into the pool's ends below, giving both
  // sides a sender. event_tx goes to the pool alone.
  TunnelPoolHandle handle(std::move(config), std::move(event_rx), message_tx, std::move(shutdown_tx));
  return {std::move(handle),
          TunnelPoolEnds{std::move(event_tx), std::move(message_tx), std::move(message_rx), std::move(shutdown_rx)}};
}

// The visitor has no catch-all, so a new event alternative needs its own lambda to compile.
std::string TunnelPoolEvent::debug() const {
  return std::visit(
      error::Overloaded{
          [](const TunnelPoolShutDown&) { return std::string("TunnelPoolShutDown"); },
          [](const InboundTunnelBuilt& e) {
            // Doubled braces are fmt escapes and print as single ones.
            return fmt::format("InboundTunnelBuilt {{ tunnel_id: {}, lease: {} }}", e.tunnel_id.debug(), e.lease.debug());
          },
          [](const OutboundTunnelBuilt& e) {
            return fmt::format("OutboundTunnelBuilt {{ tunnel_id: {} }}", e.tunnel_id.debug());
          },
          [](const InboundTunnelExpired& e) {
            return fmt::format("InboundTunnelExpired {{ tunnel_id: {} }}", e.tunnel_id.debug());
          },
          [](const OutboundTunnelExpired& e) {
            return fmt::format("OutboundTunnelExpired {{ tunnel_id: {} }}", e.tunnel_id.debug());
          },
          [](const InboundTunnelExpiring& e) {
            return fmt::format("InboundTunnelExpiring {{ tunnel_id: {} }}", e.tunnel_id.debug());
          },
          [](const OutboundTunnelExpiring& e) {
            return fmt::format("OutboundTunnelExpiring {{ tunnel_id: {} }}", e.tunnel_id.debug());
          },
          [](const Message& e) { return fmt::format("Message {{ message: {} }}", e.message.debug()); },
      },
      value);
}

}  // namespace korvalen_core::tunnel::pool
