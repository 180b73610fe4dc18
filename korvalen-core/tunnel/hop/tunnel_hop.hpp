#pragma once
// One hop of one of the router's own tunnels, as its creator keeps it: the creator's Noise_N
// session with the hop (the record's cipher key, the ephemeral key sent in the record, the
// handshake hash the hop's reply is sealed under, and the hop's tunnel keys), the hop's router,
// the tunnel id it receives on and where its record sits in the build message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/i2np/hop_role.hpp"
#include "korvalen-core/ids/tunnel_id.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-core/tunnel/tunnel_keys.hpp"

namespace korvalen_core::tunnel::hop {

enum class TunnelDirection : std::uint8_t { Inbound, Outbound };
std::string_view debug(TunnelDirection direction) noexcept;

struct ShortOutboundSession {
  crypto::SecretBytes<32> aead_key;
  std::array<std::uint8_t, 32> ephemeral_key{};
  // The handshake hash; once the record is sealed, SHA-256 of it and the 170 sealed bytes.
  std::array<std::uint8_t, 32> hash{};
  TunnelKeys keys;

  // The initiator's e, es towards the hop's static key with the ephemeral secret `ephemeral`.
  // InvalidData for a hop key of small order.
  static ErrorOr<ShortOutboundSession> create(const NoiseContext& noise, const crypto::StaticPublicKey& hop_key,
                                              i2np::HopRole role, std::span<const std::uint8_t, 32> ephemeral);

  crypto::SecretBytes<32> garlic_key() const { return keys.garlic_key(); }
  std::array<std::uint8_t, 8> garlic_tag() const { return keys.garlic_tag(); }
};

class TunnelHop {
 public:
  TunnelHop(ShortOutboundSession session, primitives::RouterId router_id, ids::TunnelId tunnel_id)
      : session_(std::move(session)), router_id_(std::move(router_id)), tunnel_id_(tunnel_id) {}

  // Set once the build message's records are shuffled.
  std::size_t record_index() const;
  void set_record_index(std::size_t index) noexcept { record_index_ = index; }

  const ShortOutboundSession& session() const noexcept { return session_; }
  ShortOutboundSession& session() noexcept { return session_; }
  const TunnelKeys& keys() const noexcept { return session_.keys; }
  const primitives::RouterId& router_id() const noexcept { return router_id_; }
  ids::TunnelId tunnel_id() const noexcept { return tunnel_id_; }

 private:
  std::optional<std::size_t> record_index_;
  ShortOutboundSession session_;
  primitives::RouterId router_id_;
  ids::TunnelId tunnel_id_;
};

}  // namespace korvalen_core::tunnel::hop
