#pragma once
// NoiseContext: the router's keys for tunnel build records and for garlic messages addressed to
// the router itself.
//
// Stand-in: the tunnel machinery replaces this with its full context (record decryption and the
// garlic key exchange); until then it only holds what it is built from.

#include <array>
#include <cstdint>
#include <span>

#include "korvalen-core/crypto/x25519.hpp"

namespace korvalen_core::tunnel {

class NoiseContext {
 public:
  NoiseContext(crypto::StaticPrivateKey static_key, std::span<const std::uint8_t, 32> router_hash)
      : static_key_(static_key) {
    std::copy(router_hash.begin(), router_hash.end(), router_hash_.begin());
  }

  const crypto::StaticPrivateKey& static_key() const noexcept { return static_key_; }
  std::span<const std::uint8_t, 32> router_hash() const noexcept { return router_hash_; }

 private:
  crypto::StaticPrivateKey static_key_;
  std::array<std::uint8_t, 32> router_hash_{};
};

}  // namespace korvalen_core::tunnel
