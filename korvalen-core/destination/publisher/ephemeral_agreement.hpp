#pragma once
// One X25519 agreement with a fresh ephemeral secret that also yields the secret's public key,
// from a single key import: importing an X25519 secret already computes its public key, so
// asking for the public key separately would pay for the same scalar multiplication twice.

#include <cstdint>
#include <optional>
#include <span>

#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/crypto/x25519.hpp"

namespace korvalen_core::destination::publisher {

struct EphemeralAgreement {
  crypto::StaticPublicKey public_key;
  crypto::SecretBytes<32> shared;
};

// Nothing for a peer key of small order (the shared secret would be known to everyone).
std::optional<EphemeralAgreement> ephemeral_agreement(std::span<const std::uint8_t, 32> secret,
                                                      const crypto::StaticPublicKey& peer) noexcept;

}  // namespace korvalen_core::destination::publisher
