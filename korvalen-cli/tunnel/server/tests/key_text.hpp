#pragma once
// Key texts as the SAM bridge gives them out: I2P base64 of an Ed25519 destination, then
// `key_bytes` bytes of private keys (64 for a real key).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/primitives/destination.hpp"

namespace korvalen_cli::tunnel::server::testing {

inline std::string valid_key_text(std::uint8_t seed_byte, std::size_t key_bytes = 64) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  auto signing = korvalen_core::crypto::SigningPrivateKey::from_bytes(seed);
  auto destination = korvalen_core::primitives::Destination::from_verifying_key(signing->public_key());
  std::vector<std::uint8_t> bytes(destination.serialized_bytes().begin(), destination.serialized_bytes().end());
  for (std::size_t i = 0; i < key_bytes; ++i) bytes.push_back(static_cast<std::uint8_t>(seed_byte + i));
  return korvalen_core::crypto::base64_encode(bytes);
}

}  // namespace korvalen_cli::tunnel::server::testing
