#pragma once
// X25519 (RFC 7748) keys. Secrets are kept exactly as drawn or loaded; every scalar
// multiplication clamps a copy. A peer key of small order gives an all-zero shared secret, which
// is refused as InvalidData so that no caller can key a cipher with it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/error/error.hpp"

namespace korvalen_core::crypto {

using SharedSecret = SecretBytes<32>;

// The 32-byte little-endian u-coordinate. Any 32 bytes are accepted.
class StaticPublicKey {
 public:
  explicit StaticPublicKey(std::span<const std::uint8_t, 32> bytes) noexcept {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  std::span<const std::uint8_t, 32> bytes() const noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::vector<std::uint8_t> to_vec() const { return {bytes_.begin(), bytes_.end()}; }
  bool operator==(const StaticPublicKey&) const = default;

 private:
  std::array<std::uint8_t, 32> bytes_;
};

namespace detail {

void random_secret(std::span<std::uint8_t, 32> out) noexcept;
StaticPublicKey x25519_public(std::span<const std::uint8_t, 32> secret) noexcept;
ErrorOr<SharedSecret> x25519(std::span<const std::uint8_t, 32> secret, const StaticPublicKey& peer) noexcept;

// Both private key types share this representation; the tag keeps them apart.
template <class Tag>
class X25519Secret {
 public:
  explicit X25519Secret(std::span<const std::uint8_t, 32> bytes) noexcept : secret_(bytes) {}

  // 32 bytes from the operating system's secure random source, not clamped.
  static X25519Secret random() noexcept {
    X25519Secret key;
    random_secret(key.secret_.span());
    return key;
  }
  // 32 bytes drawn from `fill`, not clamped.
  static X25519Secret random(RandomFill fill) noexcept {
    X25519Secret key;
    fill(key.secret_.span());
    return key;
  }

  std::span<const std::uint8_t, 32> bytes() const noexcept { return secret_.span(); }
  StaticPublicKey public_key() const noexcept { return x25519_public(secret_.span()); }
  // Fails with InvalidData when the result is all zeros (a peer key of small order).
  ErrorOr<SharedSecret> diffie_hellman(const StaticPublicKey& peer) const noexcept {
    return x25519(secret_.span(), peer);
  }

 private:
  X25519Secret() noexcept = default;
  SecretBytes<32> secret_;
};

struct StaticTag {};
struct EphemeralTag {};

}  // namespace detail

// Long-lived keys: the router's static key, the transports' static keys, destination keys.
using StaticPrivateKey = detail::X25519Secret<detail::StaticTag>;
// One key agreement only; dropped once it is done.
using EphemeralPrivateKey = detail::X25519Secret<detail::EphemeralTag>;

}  // namespace korvalen_core::crypto
