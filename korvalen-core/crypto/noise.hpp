#pragma once
// The chaining key and handshake hash of one NTCP2 or SSU2 handshake, with the two Noise steps:
//   MixKey(s, P):  (ck, k) = HKDF(ck, X25519(s, P)), returning k
//   MixHash(d):    h = SHA-256(h || d)
// The owner creates the state with both values computed from its protocol name and keys.

#include <array>
#include <cstdint>
#include <span>

#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/error.hpp"

namespace korvalen_core::crypto {

class NoiseState {
 public:
  NoiseState(std::span<const std::uint8_t, 32> chaining_key, std::span<const std::uint8_t, 32> hash) noexcept;

  const SecretBytes<32>& ck() const noexcept { return ck_; }
  std::span<const std::uint8_t, 32> h() const noexcept { return h_; }

  // Replaces ck and returns the cipher key. Fails with InvalidData, leaving the state as it
  // was, when the Diffie-Hellman result is all zeros (a peer key of small order).
  template <class Tag>
  ErrorOr<SecretBytes<32>> mix_key(const detail::X25519Secret<Tag>& secret, const StaticPublicKey& peer) noexcept {
    auto shared = secret.diffie_hellman(peer);
    if (!shared) return err(std::move(shared).error());
    return mix_shared_secret(*shared);
  }

  NoiseState& mix_hash(std::span<const std::uint8_t> data) noexcept;
  NoiseState& mix_hash(const StaticPublicKey& key) noexcept { return mix_hash(key.bytes()); }

 private:
  SecretBytes<32> mix_shared_secret(const SharedSecret& shared) noexcept;

  SecretBytes<32> ck_;
  std::array<std::uint8_t, 32> h_;
};

}  // namespace korvalen_core::crypto
