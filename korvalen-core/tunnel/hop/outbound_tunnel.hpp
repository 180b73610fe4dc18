#pragma once
// OutboundTunnel: one of the router's own outbound tunnels, seen from its gateway (this router).
// A send cuts the message into tunnel messages and, as each is taken, removes every hop's layer
// in advance (the outbound endpoint's first, the first hop's last), so that once each hop has
// added its layer the outbound endpoint reads the plain tunnel message. The caller sends the
// short-form TunnelData messages to the first hop, in order. A tunnel is used from one task.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/i2np/tunnel/data.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-core/tunnel/hop/layer_cipher.hpp"
#include "korvalen-core/tunnel/hop/tunnel_hop.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::tunnel::hop {

inline constexpr std::string_view kOutboundGatewayTarget = "korvalen::tunnel::obgw";
inline constexpr std::chrono::seconds kTunnelDataExpiration{8};

template <class R>
class OutboundTunnel {
 public:
  class Messages;

  // `hops` in path order: element 0 is the router this gateway sends to, the last the outbound
  // endpoint.
  OutboundTunnel(std::string name, ids::TunnelId tunnel_id, std::vector<TunnelHop> hops)
      : name_(std::move(name)), hops_(std::move(hops)), tunnel_id_(tunnel_id) {
    if (hops_.empty()) error::invariant_failed("tunnel to exist");
    R::fill_random(padding_);
    for (auto& byte : padding_) {
      if (byte == 0) byte = 1;
    }
    decryptors_.reserve(hops_.size());
    for (const auto& hop : hops_) decryptors_.emplace_back(hop.keys());
  }

  // The outbound endpoint hands `message` (a standard-header I2NP message) to `router`.
  // InvalidData when the message needs more than 64 tunnel messages.
  ErrorOr<Messages> send_to_router(const primitives::RouterId& router, std::span<const std::uint8_t> message) const {
    KLOG_TRACE(kOutboundGatewayTarget, "router delivery", KV("name", name_), KV("tunnel", tunnel_id_),
               KV("router", router), KV("message_len", message.size()));
    const auto hash = router.to_bytes();
    i2np::tunnel::TunnelDataBuilder builder(hops_.front().tunnel_id());
    builder.with_router_delivery(hash, message);
    return make_messages(builder);
  }

  // The outbound endpoint hands `message` to `gateway` for its tunnel `gateway_tunnel`.
  ErrorOr<Messages> send_to_tunnel(const primitives::RouterId& gateway, ids::TunnelId gateway_tunnel,
                                   std::span<const std::uint8_t> message) const {
    KLOG_TRACE(kOutboundGatewayTarget, "tunnel delivery", KV("name", name_), KV("tunnel", tunnel_id_),
               KV("router", gateway), KV("gateway", gateway_tunnel), KV("message_len", message.size()));
    const auto hash = gateway.to_bytes();
    i2np::tunnel::TunnelDataBuilder builder(hops_.front().tunnel_id());
    builder.with_tunnel_delivery(hash, gateway_tunnel, message);
    return make_messages(builder);
  }

  const std::string& name() const noexcept { return name_; }
  ids::TunnelId tunnel_id() const noexcept { return tunnel_id_; }
  const std::vector<TunnelHop>& hops() const noexcept { return hops_; }
  const primitives::RouterId& first_hop() const noexcept { return hops_.front().router_id(); }
  std::span<const std::uint8_t, i2np::tunnel::kTunnelDataLen> padding() const noexcept { return padding_; }

  // The first hop and the tunnel messages of one send, each layered when it is taken. It
  // borrows the tunnel: take the messages before the tunnel is moved or dropped.
  class Messages {
   public:
    const primitives::RouterId& first_hop() const noexcept { return tunnel_->first_hop(); }
    std::size_t remaining() const noexcept { return payloads_.size() - next_; }

    // The next short-form TunnelData message, or nothing once all were taken.
    std::optional<std::vector<std::uint8_t>> next() {
      if (next_ == payloads_.size()) return std::nullopt;
      auto& payload = payloads_[next_++];
      tunnel_->remove_layers(payload);
      std::array<std::uint8_t, 4> id{};
      R::fill_random(id);
      auto built = i2np::MessageBuilder::short_form()
                       .with_message_type(i2np::MessageType::TunnelData)
                       .with_message_id(primitives::wire::load_be32(id.data()))
                       .with_expiration(R::time_since_epoch() + kTunnelDataExpiration)
                       .with_payload(payload)
                       .build();
      if (!built.ok()) error::invariant_failed("tunnel data to fit");
      std::vector<std::uint8_t>().swap(payload);
      return std::move(built).value();
    }

   private:
    friend class OutboundTunnel;
    Messages(const OutboundTunnel* tunnel, std::vector<std::vector<std::uint8_t>> payloads)
        : tunnel_(tunnel), payloads_(std::move(payloads)) {}
    const OutboundTunnel* tunnel_;
    std::vector<std::vector<std::uint8_t>> payloads_;
    std::size_t next_ = 0;
  };

 private:
  ErrorOr<Messages> make_messages(i2np::tunnel::TunnelDataBuilder& builder) const {
    auto payloads = builder.build(padding_, &R::fill_random);
    if (!payloads.ok()) return err(std::move(payloads).error());
    return Messages(this, std::move(payloads).value());
  }

  void remove_layers(std::vector<std::uint8_t>& payload) const {
    if (payload.size() < 20) error::invariant_failed("tunnel data to be whole");
    auto iv = std::span(payload).template subspan<4, 16>();
    const auto data = std::span(payload).subspan(20);
    for (auto it = decryptors_.rbegin(); it != decryptors_.rend(); ++it) it->remove_layer(iv, data);
  }

  std::string name_;
  std::vector<TunnelHop> hops_;
  std::array<std::uint8_t, i2np::tunnel::kTunnelDataLen> padding_{};
  ids::TunnelId tunnel_id_;
  mutable std::vector<LayerDecryptor> decryptors_;
};

}  // namespace korvalen_core::tunnel::hop
