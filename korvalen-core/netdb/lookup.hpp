#pragma once
// The network database's own lookups: the exploratory tunnels they take (round robin, one pair
// of positions for every lookup), the garlic-wrapped lease-set lookup sealed to the floodfill's
// static key, the router-info lookup in the clear, and the direct router-info lookup used while
// there are no exploratory tunnels.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::netdb {

using korvalen_base::task::Duration;

// Every lookup message and clove expires this long after it was built.
inline constexpr Duration kLookupExpiration = std::chrono::seconds(8);

template <class T>
class RoundRobin {
 public:
  std::optional<T> next() {
    if (items_.empty()) return std::nullopt;
    const auto& item = items_[position_ % items_.size()];
    ++position_;
    return item;
  }
  std::vector<T>& items() noexcept { return items_; }
  const std::vector<T>& items() const noexcept { return items_; }
  std::size_t position() const noexcept { return position_; }

 private:
  std::vector<T> items_;
  std::size_t position_ = 0;
};

struct LookupTunnels {
  explicit LookupTunnels(tunnel::NoiseContext noise_context) : noise(std::move(noise_context)) {}

  RoundRobin<primitives::TunnelId> outbound;
  RoundRobin<primitives::Lease> inbound;
  tunnel::NoiseContext noise;

  struct Choice {
    primitives::TunnelId outbound;
    primitives::Lease inbound;
  };
  // The next outbound tunnel, then the next inbound lease; NoTunnel when either list is empty
  // (the outbound position has moved on when only the inbound list is empty).
  Result<Choice, error::QueryError> choose();

  // The outbound tunnel for the next answer sent into someone's reply tunnel, in turn over all
  // of them with a position of its own; none while there is no outbound tunnel. Left to the
  // pool, every answer would take the same tunnel until it expires, and one whose hop has
  // restarted (and forgotten it) would swallow all of them for minutes.
  std::optional<primitives::TunnelId> next_answer_outbound();

 private:
  std::size_t answer_position_ = 0;
};

struct BuiltLookup {
  std::vector<std::uint8_t> message;  // standard header
  primitives::TunnelId outbound;
};

// What a builder draws: message ids and the ephemeral key, so that a run can be reproduced.
struct LookupRandomness {
  std::uint32_t clove_message_id = 0;
  std::uint32_t message_id = 0;
  std::array<std::uint8_t, 32> ephemeral{};
};

// The I2NP DatabaseLookup payloads.
std::vector<std::uint8_t> lease_set_lookup_payload(std::span<const std::uint8_t, 32> key, const primitives::Lease& reply);
std::vector<std::uint8_t> router_info_lookup_payload(std::span<const std::uint8_t, 32> key,
                                                     const primitives::Lease& reply);
std::vector<std::uint8_t> direct_router_info_lookup_payload(std::span<const std::uint8_t, 32> key,
                                                            const primitives::RouterId& local);

// The garlic message (standard header) carrying a lease-set lookup for `floodfill_key`.
// Malformed only when the floodfill's static key is of small order.
Result<std::vector<std::uint8_t>, error::QueryError> seal_lease_set_lookup(
    const tunnel::NoiseContext& noise, std::span<const std::uint8_t, 32> key, const primitives::Lease& reply,
    const crypto::StaticPublicKey& floodfill_key, Duration now, LookupRandomness randomness);

std::vector<std::uint8_t> wrap_router_info_lookup(std::span<const std::uint8_t, 32> key, const primitives::Lease& reply,
                                                  Duration now, std::uint32_t message_id);

std::vector<std::uint8_t> wrap_direct_router_info_lookup(std::span<const std::uint8_t, 32> key,
                                                         const primitives::RouterId& local, Duration now,
                                                         std::uint32_t message_id);

// The DatabaseStore (short header) that publishes the local router info: the compressed router
// info keyed by the router's hash, with a reply requested directly to the local router.
std::vector<std::uint8_t> publication_store(std::span<const std::uint8_t, 32> key, std::vector<std::uint8_t> compressed,
                                            std::uint32_t reply_token, const primitives::RouterId& local,
                                            std::uint32_t message_id, Duration expiration);

template <class R>
LookupRandomness draw_lookup_randomness() {
  LookupRandomness randomness;
  randomness.clove_message_id = static_cast<std::uint32_t>(R::random_u64());
  randomness.message_id = static_cast<std::uint32_t>(R::random_u64());
  R::fill_random(randomness.ephemeral);
  return randomness;
}

template <class R>
Result<BuiltLookup, error::QueryError> send_lease_set_query(LookupTunnels& tunnels, std::span<const std::uint8_t, 32> key,
                                                            const crypto::StaticPublicKey& floodfill_key) {
  auto choice = tunnels.choose();
  if (!choice.ok()) return err(choice.error());
  auto message = seal_lease_set_lookup(tunnels.noise, key, choice.value().inbound, floodfill_key,
                                       R::time_since_epoch(), draw_lookup_randomness<R>());
  if (!message.ok()) return err(message.error());
  return BuiltLookup{std::move(message).value(), choice.value().outbound};
}

template <class R>
Result<BuiltLookup, error::QueryError> send_router_info_lookup(LookupTunnels& tunnels,
                                                               std::span<const std::uint8_t, 32> key) {
  auto choice = tunnels.choose();
  if (!choice.ok()) return err(choice.error());
  return BuiltLookup{wrap_router_info_lookup(key, choice.value().inbound, R::time_since_epoch(),
                                             static_cast<std::uint32_t>(R::random_u64())),
                     choice.value().outbound};
}

}  // namespace korvalen_core::netdb
