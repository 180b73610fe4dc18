/*
 * Turns TunnelGateway messages into encrypted TunnelData messages and sends them to the next
 * router of the tunnel. The role core drives the work: `poll` gives it a callback, which passes
 * each message through `fragment` and then wraps and sends the resulting payloads one by one.
 * `fragment` validates, cuts and encrypts but sends nothing, and an empty result from it means the
 * message was dropped. The next hop, the keys and the padding are set up in the constructor and
 * serve each message after that.
 */
#pragma once
// TransitInboundGateway: the gateway of another router's inbound tunnel. Each message handed
// to it in a TunnelGateway enters the tunnel exactly as received, cut into TunnelData messages
// for local delivery at the tunnel's endpoint, each with this hop's layer.

#include <array>
#include <vector>

#include "korvalen-core/crypto/aes/tunnel_layer.hpp"
#include "korvalen-core/i2np/tunnel/data.hpp"
#include "korvalen-core/i2np/tunnel_gateway.hpp"
#include "korvalen-core/tunnel/transit/role_core.hpp"
#include "korvalen-core/tunnel/tunnel_keys.hpp"

namespace korvalen_core::tunnel::transit {

inline constexpr std::string_view kInboundGatewayTarget = "korvalen::tunnel::transit::ibgw";

template <class R>
class TransitInboundGateway {
 public:
  using Output = ids::TunnelId;

  TransitInboundGateway(ids::TunnelId tunnel_id, ids::TunnelId next_tunnel_id, primitives::RouterId next_router,
                        TunnelKeys tunnel_keys, TunnelRoutingTable routing_table, TunnelReceiver message_rx,
                        events::EventHandle<R> event_handle, TransitShared<R> shared)
      : core_(kInboundGatewayTarget, tunnel_id, std::move(message_rx), std::move(event_handle), std::move(shared)),
        next_tunnel_id_(next_tunnel_id),
        next_router_(std::move(next_router)),
        keys_(std::move(tunnel_keys)) ,
        routing_table_(std::move(routing_table)) {
    // A zero byte marks the end of the padding inside a TunnelData message, so the random filler
    // must not contain one: each 0 becomes 1 and the other values stay as drawn.
    R::fill_random(padding_);
    std::replace(padding_.begin(), padding_.end(), std::uint8_t{0}, std::uint8_t{1});
  }

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    return core_.run(cx, [this](i2np::Message message) { on_message(std::move(message)); }, [] {});
  }

  // The layered 1,028-byte TunnelData payloads for one TunnelGateway message, or nothing.
  std::optional<std::vector<std::vector<std::uint8_t>>> fragment(const i2np::Message& message) {
    const auto tunnel_id = core_.tunnel_id();
    if (message.message_type != i2np::MessageType::TunnelGateway) {
      if (core_.may_log()) KLOG_WARN(kInboundGatewayTarget, "unsupported message", KV("tunnel_id", tunnel_id),
                KV("message_type", i2np::debug(message.message_type)));
      core_.count_dropped();
      return std::nullopt;
    }
    auto gateway = i2np::TunnelGateway::parse(message.payload);
    if (!gateway) {
      if (core_.may_log()) KLOG_WARN(kInboundGatewayTarget, "malformed tunnel gateway message", KV("tunnel_id", tunnel_id));
      core_.count_dropped();
      return std::nullopt;
    }
    // Parsed only for validation, the expiration and the log lines; what enters the tunnel is
    // `gateway->payload` itself, not a message serialised again.
    auto wrapped = i2np::Message::parse_standard(gateway->payload);
    if (!wrapped) {
      if (core_.may_log()) KLOG_WARN(kInboundGatewayTarget, "malformed i2np message", KV("tunnel_id", tunnel_id),
                KV("gateway_tunnel_id", gateway->tunnel_id), KV("message_len", gateway->payload.size()));
      if (core_.may_log()) KLOG_WARN(kInboundGatewayTarget, "failed to handle tunnel gateway", KV("tunnel_id", tunnel_id),
                KV("error", Error(Error::InvalidData{}).debug()));
      core_.count_dropped();
      return std::nullopt;
    }
    // The comparison is strict, so a message expiring at this very moment still passes. An expired
    // one is not added to the dropped count, unlike the other refusals in this method.
    if (wrapped->expiration < R::time_since_epoch()) {
      KLOG_DEBUG(kInboundGatewayTarget, "dropping expired i2np message", KV("message_id", wrapped->message_id),
                 KV("message_type", i2np::debug(wrapped->message_type)));
      return std::nullopt;
    }
    KLOG_TRACE(kInboundGatewayTarget, "tunnel gateway", KV("tunnel_id", tunnel_id),
               KV("message_type", i2np::debug(wrapped->message_type)));
    // The builder gets the next hop's tunnel id, not our own, because that is the id under which
    // the next router knows this tunnel.
    auto payloads = i2np::tunnel::TunnelDataBuilder(next_tunnel_id_)
                        .with_local_delivery(gateway->payload)
                        .build(padding_, &R::fill_random);
    if (!payloads.ok()) {
      if (core_.may_log()) KLOG_WARN(kInboundGatewayTarget, "wrapped message too long for the tunnel, dropping",
                KV("tunnel_id", tunnel_id), KV("message_len", gateway->payload.size()));
      core_.count_dropped();
      return std::nullopt;
    }
    // Bytes 0 to 3 carry the tunnel id and stay readable for the next hop, bytes 4 to 19 are the
    // IV, and the data starts at 20. Of 1,028 bytes that leaves 1,008, exactly 63 AES blocks of
    // 16. Both spans point into the payload, so the layer is applied in place.
    for (auto& payload : payloads.value()) {
      crypto::aes::encrypt_tunnel_layer_in_place(keys_.iv_key.span(), keys_.layer_key.span(),
                                                 std::span<std::uint8_t, 16>(payload.data() + 4, 16),
                                                 std::span(payload).subspan(20));
    }
    return std::move(payloads).value();
  }

  const std::array<std::uint8_t, i2np::tunnel::kTunnelDataLen>& padding() const noexcept { return padding_; }

 private:
  void on_message(i2np::Message message) {
    auto payloads = fragment(message);
    if (!payloads) return;
    for (auto& payload : *payloads) {
      // A fragment travels as a message of its own, so it gets a fresh id and a lifetime counted
      // from now, not those of the wrapped message.
      auto built = i2np::MessageBuilder::short_form()
                       .with_message_type(i2np::MessageType::TunnelData)
                       .with_message_id(fresh_message_id<R>())
                       .with_expiration(R::time_since_epoch() + kBuiltMessageLifetime)
                       .with_payload(payload)
                       .build();
      // Skips this fragment only; those after it are still built and sent.
      if (!built.ok()) continue;
      // The size is read before the next statement moves the message away, so a message whose send
      // fails is counted too.
      core_.count(built.value().size());
      auto sent = routing_table_.send_message(next_router_, std::move(built).value());
      if (!sent.ok()) {
        if (core_.may_log()) KLOG_ERROR(kInboundGatewayTarget, "failed to send message", KV("tunnel_id", core_.tunnel_id()),
                   KV("error", sent.error().debug()));
      }
    }
  }

  RoleCore<R> core_;
  // Goes into outgoing messages, whereas `core_.tunnel_id()` is the id of this hop and appears
  // here only in log lines.
  ids::TunnelId next_tunnel_id_;
  primitives::RouterId next_router_;
  TunnelKeys keys_;
  TunnelRoutingTable routing_table_;
  std::array<std::uint8_t, i2np::tunnel::kTunnelDataLen> padding_{};
};

}  // namespace korvalen_core::tunnel::transit
