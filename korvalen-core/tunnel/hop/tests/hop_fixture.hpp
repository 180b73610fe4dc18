#pragma once
// Test hops for the router's own tunnels: routers with their own Noise contexts that handle a
// build message as a hop does (find the record by hash prefix, open it, answer in the own slot,
// mask the other slots), tunnel hops with fixed keys, and a pool stand-in that keeps what the
// inbound endpoint hands it.

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "korvalen-core/crypto/aes/tunnel_layer.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/i2np/tunnel/build/short.hpp"
#include "korvalen-core/tunnel/hop/build_request.hpp"
#include "korvalen-core/tunnel/hop/tunnel_hop.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"

namespace korvalen_core::tunnel::hop::testing {

inline std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}

// A router on the path: its static key and hash.
struct TestRouter {
  NoiseContext noise;
  std::array<std::uint8_t, 32> hash;

  explicit TestRouter(std::uint8_t seed)
      : noise(NoiseContext::create(crypto::StaticPrivateKey(filled(seed)), filled(static_cast<std::uint8_t>(seed + 1)))),
        hash(filled(static_cast<std::uint8_t>(seed + 1))) {}
  HopSpec hop_spec() const { return HopSpec{hash, noise.public_key()}; }
};

struct HopView {
  std::size_t index = 0;
  i2np::tunnel::build::ShortTunnelBuildRecord record;
  TunnelKeys keys;
};

// Handles `payload` as `router` does: the first slot with its hash prefix is its record.
// Writes `reply` into its answer and masks every other slot.
inline std::optional<HopView> act_as_hop(const NoiseContext& noise, std::span<const std::uint8_t, 32> hash,
                                         std::vector<std::uint8_t>& payload, std::uint8_t reply) {
  const std::size_t slots = (payload.size() - 1) / kRecordLen;
  for (std::size_t i = 0; i < slots; ++i) {
    const auto slot = std::span(payload).subspan(1 + i * kRecordLen, kRecordLen);
    if (!std::equal(hash.begin(), hash.begin() + 16, slot.begin())) continue;
    auto session = noise.create_short_inbound_session(slot.subspan<16, 32>());
    if (!session.ok()) return std::nullopt;
    auto cleartext = session.value().decrypt_record(std::vector<std::uint8_t>(slot.begin() + 48, slot.end()));
    if (!cleartext.ok()) return std::nullopt;
    auto record = i2np::tunnel::build::ShortTunnelBuildRecord::parse(cleartext.value());
    if (!record) return std::nullopt;
    if (!session.value().derive_keys(record->role).ok()) return std::nullopt;
    std::fill(slot.begin(), slot.end(), 0);
    slot[201] = reply;
    if (!session.value().encrypt_build_records(payload, i).ok()) return std::nullopt;
    auto keys = std::move(session.value()).finalize();
    if (!keys.ok()) return std::nullopt;
    return HopView{i, *record, std::move(keys).value()};
  }
  return std::nullopt;
}

inline std::optional<HopView> act_as_hop(const TestRouter& router, std::vector<std::uint8_t>& payload,
                                         std::uint8_t reply) {
  return act_as_hop(router.noise, router.hash, payload, reply);
}

// A hop with keys derived from a fixed chaining key; the session's other fields are unused.
inline TunnelHop fixed_hop(std::uint8_t seed, std::uint32_t tunnel_id, i2np::HopRole role = i2np::HopRole::Participant) {
  ShortOutboundSession session;
  crypto::SecretBytes<32> chaining_key(filled(seed));
  session.keys = noise::derive_short_record_keys(chaining_key, role);
  return TunnelHop(std::move(session), primitives::RouterId::from(filled(static_cast<std::uint8_t>(seed + 100))),
                   ids::TunnelId(tunnel_id));
}

// One hop's layer as a transit participant adds it.
inline void add_layer(const TunnelKeys& keys, std::vector<std::uint8_t>& payload) {
  auto parsed = i2np::tunnel::EncryptedTunnelData::parse(payload);
  ASSERT_TRUE(parsed);
  auto [data, iv] = crypto::aes::encrypt_tunnel_layer(keys.iv_key.span(), keys.layer_key.span(), parsed->iv, parsed->ciphertext);
  std::copy(iv.begin(), iv.end(), payload.begin() + 4);
  std::copy(data.begin(), data.end(), payload.begin() + 20);
}

// The pool's side of an inbound tunnel: keeps every message, or refuses them all.
struct TestPoolContext {
  std::shared_ptr<std::vector<i2np::Message>> received = std::make_shared<std::vector<i2np::Message>>();
  std::shared_ptr<bool> refuse = std::make_shared<bool>(false);
  RoutingResult route_message(i2np::Message message) {
    if (*refuse) {
      return err(error::RoutingError(error::RoutingError::ChannelFull{error::UndeliveredMessage(std::move(message))}));
    }
    received->push_back(std::move(message));
    return {};
  }
};

}  // namespace korvalen_core::tunnel::hop::testing
