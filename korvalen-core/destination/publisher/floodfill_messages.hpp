#pragma once
// The messages a destination sends to floodfills about its own lease set: the DatabaseStore that
// asks for a DeliveryStatus through one of our inbound tunnels, the verification DatabaseLookup
// answered through one, and the garlic wrapping both travel in: a DateTime block and one Local
// clove, sealed with Noise_N to the floodfill's static key, inside an I2NP Garlic message.
// Random values come in from the caller, so the same inputs give the same bytes.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/i2np/message_type.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::destination::publisher {

// DatabaseStore of a LeaseSet2 under `key`, its DeliveryStatus asked for through `reply`.
std::vector<std::uint8_t> lease_set_store(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> lease_set,
                                          std::uint32_t reply_token, const primitives::Lease& reply);

// Lease-set DatabaseLookup of `key` answered through `reply` (flags 0x05, nothing ignored).
std::vector<std::uint8_t> verification_lookup(std::span<const std::uint8_t, 32> key, const primitives::Lease& reply);

// Every message and clove sent to a floodfill expires this long after it is built.
inline constexpr korvalen_base::task::Duration kMessageExpiration = std::chrono::seconds(8);

struct GarlicRandomness {
  std::uint32_t clove_message_id = 0;
  std::uint32_t message_id = 0;
  std::array<std::uint8_t, 32> ephemeral_key{};  // wiped once used
};

// The I2NP Garlic message (standard header) carrying `body` as a Local clove of `clove_type` to
// the floodfill whose static key is `floodfill_key`; message and clove expire at now + 8 s.
// InvalidData when the floodfill's key is of small order or the body does not fit a clove.
ErrorOr<std::vector<std::uint8_t>> seal_for_floodfill(const tunnel::NoiseContext& noise,
                                                      const crypto::StaticPublicKey& floodfill_key,
                                                      i2np::MessageType clove_type, std::span<const std::uint8_t> body,
                                                      korvalen_base::task::Duration now, GarlicRandomness& randomness);

}  // namespace korvalen_core::destination::publisher
