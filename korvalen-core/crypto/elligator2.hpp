#pragma once
// Elligator2 for X25519: 32-byte representatives that are indistinguishable from random bytes,
// and the keys that have them.
//
// A representative's two top bits are padding: decoding clears them, encoding fills them from
// the tweak (bits 6 and 7); tweak bit 0 picks which of the two roots encodes the key. Generated
// keys carry a random low-order component, picked by the secret's three low bits, so their
// public keys cover the whole curve rather than only the prime-order subgroup; X25519 with the
// secret is unaffected, since the clamped scalar is a multiple of eight.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "korvalen-core/crypto/x25519.hpp"

namespace korvalen_core::crypto::elligator2 {

using Representative = std::array<std::uint8_t, 32>;

// Maps any 32 bytes (top two bits ignored) to a public key. Never fails.
StaticPublicKey decode(std::span<const std::uint8_t, 32> representative) noexcept;

// The representative of `key` chosen by `tweak`, or nothing when the key has none (about half
// of all curve points, every point of the twist, and u = -A).
std::optional<Representative> encode(const StaticPublicKey& key, std::uint8_t tweak) noexcept;

// u-coordinate of [clamp(x)]B + [x & 7]T, T a fixed point of order eight.
StaticPublicKey randomized_public_key(const EphemeralPrivateKey& secret) noexcept;

struct KeyPair {
  EphemeralPrivateKey private_key;
  StaticPublicKey public_key;
  Representative representative;
};

// Draws secrets until one's randomized public key is representable under `tweak`.
KeyPair generate_key_pair(std::uint8_t tweak) noexcept;
// The same with a tweak from the secure random source.
KeyPair generate_key_pair() noexcept;
// The same two with the secrets (and the tweak) drawn from `fill`.
KeyPair generate_key_pair(std::uint8_t tweak, RandomFill fill) noexcept;
KeyPair random_key_pair(RandomFill fill) noexcept;

}  // namespace korvalen_core::crypto::elligator2
