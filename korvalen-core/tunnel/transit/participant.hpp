/*
 * Adds one encryption layer to each tunnel message and passes it to a fixed next router. `poll`
 * gives RoleCore a callback that hands each message within the byte budgets to `on_message`, which
 * has `forward` build the new message and then sends it through the routing table. Nothing from
 * one message is kept for the next apart from RoleCore's counts and limits, so the idle callback
 * is empty.
 */
#pragma once
// TransitParticipant: a middle hop of another router's tunnel. Each TunnelData gets this hop's
// layer and goes on to the next router under the next hop's tunnel id, with a fresh id and
// expiration.

#include <algorithm>
#include <vector>

#include "korvalen-core/crypto/aes/tunnel_layer.hpp"
#include "korvalen-core/i2np/tunnel/data.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-core/tunnel/transit/role_core.hpp"
#include "korvalen-core/tunnel/tunnel_keys.hpp"

namespace korvalen_core::tunnel::transit {

inline constexpr std::string_view kParticipantTarget = "korvalen::tunnel::transit::participant";

template <class R>
class TransitParticipant {
 public:
  using Output = ids::TunnelId;

  TransitParticipant(ids::TunnelId tunnel_id, ids::TunnelId next_tunnel_id, primitives::RouterId next_router,
                     TunnelKeys tunnel_keys, TunnelRoutingTable routing_table, TunnelReceiver message_rx,
                     events::EventHandle<R> event_handle, TransitShared<R> shared)
      : core_(kParticipantTarget, tunnel_id, std::move(message_rx), std::move(event_handle), std::move(shared)),
        next_tunnel_id_(next_tunnel_id),
        next_router_(std::move(next_router)),
        keys_(std::move(tunnel_keys)),
        routing_table_(std::move(routing_table)) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    return core_.run(cx, [this](i2np::Message message) { on_message(std::move(message)); }, [] {});
  }

  // The forwarded short-form message, or nothing for a message that is no usable TunnelData.
  std::optional<std::vector<std::uint8_t>> forward(const i2np::Message& message) {
    if (message.message_type != i2np::MessageType::TunnelData) {
      if (core_.may_log()) KLOG_WARN(kParticipantTarget, "unsupported message", KV("tunnel_id", core_.tunnel_id()),
                KV("message_type", i2np::debug(message.message_type)));
      core_.count_dropped();
      return std::nullopt;
    }
    // A shorter payload would make the copy below read past its end. A longer one is accepted, but
    // only its first `kTunnelDataLen` bytes are forwarded.
    if (message.payload.size() < i2np::tunnel::kTunnelDataLen) {
      if (core_.may_log()) KLOG_WARN(kParticipantTarget, "failed to parse message");
      core_.count_dropped();
      return std::nullopt;
    }
    KLOG_TRACE(kParticipantTarget, "participant tunnel data", KV("tunnel_id", core_.tunnel_id()));
    std::array<std::uint8_t, i2np::tunnel::kTunnelDataLen> payload;
    std::copy_n(message.payload.begin(), payload.size(), payload.begin());
    // Bytes 0 to 3 hold the tunnel id, 4 to 19 the IV, and the data starts at 20. The id stays
    // outside the layer because the receiving router needs it to find the tunnel, and with it the
    // keys. Id 2000 is written as 00 00 07 d0.
    primitives::wire::store_be32(payload.data(), next_tunnel_id_.value());
    // The IV is rewritten in place along with the data, and the next hop must get both as they are
    // now, since its own layer starts from this IV.
    crypto::aes::encrypt_tunnel_layer_in_place(keys_.iv_key.span(), keys_.layer_key.span(),
                                               std::span<std::uint8_t, 16>(payload.data() + 4, 16),
                                               std::span(payload).subspan(20));
    auto built = i2np::MessageBuilder::short_form()
                     .with_message_type(i2np::MessageType::TunnelData)
                     .with_message_id(fresh_message_id<R>())
                     .with_expiration(R::time_since_epoch() + kBuiltMessageLifetime)
                     .with_payload(payload)
                     .build();
    if (!built.ok()) return std::nullopt;
    return std::move(built).value();
  }

 private:
  void on_message(i2np::Message message) {
    auto forwarded = forward(message);
    if (!forwarded) return;
    // Read before the bytes are moved into the send. This adds the outgoing size to the incoming
    // one that RoleCore counted, whether or not the send succeeds.
    core_.count(forwarded->size());
    auto sent = routing_table_.send_message(next_router_, std::move(*forwarded));
    if (!sent.ok()) {
      if (core_.may_log()) KLOG_ERROR(kParticipantTarget, "failed to send message", KV("tunnel_id", core_.tunnel_id()),
                 KV("error", sent.error().debug()));
    }
  }

  RoleCore<R> core_;
  ids::TunnelId next_tunnel_id_;
  primitives::RouterId next_router_;
  TunnelKeys keys_;
  TunnelRoutingTable routing_table_;
};

}  // namespace korvalen_core::tunnel::transit
