#pragma once
// Keys and destinations for the streaming tests: fixed seeds, so every run
// builds the same bytes.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/primitives/destination.hpp"

namespace korvalen_core::sam::protocol::streaming::testing {

inline void fixed_fill(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0x5a ^ i);
}

inline crypto::SigningPrivateKey signing_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return *crypto::SigningPrivateKey::from_bytes(seed);
}

inline primitives::Destination destination_of(const crypto::SigningPrivateKey& key) {
  return primitives::Destination::from_verifying_key(key.public_key(), &fixed_fill);
}

// A 387-byte destination with a DSA-SHA1 key (NULL certificate) whose y is 2.
inline primitives::Destination dsa_destination() {
  std::vector<std::uint8_t> bytes(387, 0);
  bytes[256 + 127] = 2;
  return primitives::Destination::parse(bytes)->value;
}

}  // namespace korvalen_core::sam::protocol::streaming::testing
