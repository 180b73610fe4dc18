#pragma once
// NoiseContext: the Noise_N ("Noise_N_25519_ChaChaPoly_SHA256") state of everything encrypted to
// a static X25519 key outside a transport session. The protocol's chaining key and both initial
// handshake hashes are computed once, when the context is made, so each message costs only its
// X25519 work, two hashes and one HKDF. The context is read-only and cheap to copy: the key is
// shared by every copy and wiped when the last one goes.
//
// The tunnel machinery adds the responder side (build records, garlic messages addressed to the
// owner) on top of the same fields.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/tunnel/hop_session.hpp"

namespace korvalen_core::tunnel {

// A ChaCha20-Poly1305 key at nonce 0 and the associated data to seal with it.
struct GarlicKey {
  crypto::SecretBytes<32> key;
  std::array<std::uint8_t, 32> associated_data{};
};

class NoiseContext {
 public:
  NoiseContext(crypto::StaticPrivateKey local_key, std::span<const std::uint8_t, 32> local_hash);

  static NoiseContext create(crypto::StaticPrivateKey local_key, std::span<const std::uint8_t, 32> local_hash) {
    return NoiseContext(std::move(local_key), local_hash);
  }

  crypto::StaticPublicKey public_key() const noexcept { return shared_->public_key; }

  // The initiator side towards a router's static key: h = SHA-256(SHA-256(outbound_state || rs)
  // || epub), (ck, k) = HKDF(chaining_key, DH(e, rs)). The ephemeral secret is consumed. Fails
  // with InvalidData only for a remote key of small order, which would key the cipher with a
  // known all-zero secret.
  ErrorOr<GarlicKey> derive_outbound_garlic_key(const crypto::StaticPublicKey& remote_static_key,
                                                crypto::EphemeralPrivateKey ephemeral_key) const;

  // The responder side for an ephemeral key e: (ck, k) = HKDF(chaining_key, DH(s, e)),
  // h = SHA-256(inbound_state || e). A key of small order gives a message that does not
  // decrypt (Chacha20Poly1305).
  ErrorOr<GarlicKey> derive_inbound_garlic_key(std::span<const std::uint8_t, 32> ephemeral_key) const;
  ErrorOr<ShortInboundSession> create_short_inbound_session(std::span<const std::uint8_t, 32> ephemeral_key) const;
  ErrorOr<LongInboundSession> create_long_inbound_session(std::span<const std::uint8_t, 32> ephemeral_key) const;

  std::span<const std::uint8_t, 32> chaining_key() const noexcept { return shared_->chaining_key; }
  std::span<const std::uint8_t, 32> inbound_state() const noexcept { return shared_->inbound_state; }
  std::span<const std::uint8_t, 32> outbound_state() const noexcept { return shared_->outbound_state; }
  const crypto::StaticPrivateKey& local_key() const noexcept { return shared_->local_key; }
  std::span<const std::uint8_t, 32> local_hash() const noexcept { return shared_->local_hash; }

  // Earlier names of the same fields.
  const crypto::StaticPrivateKey& static_key() const noexcept { return local_key(); }
  std::span<const std::uint8_t, 32> router_hash() const noexcept { return local_hash(); }

 private:
  ErrorOr<NoiseResponderState> responder_step(std::span<const std::uint8_t, 32> ephemeral_key) const;

  struct Shared {
    explicit Shared(crypto::StaticPrivateKey key) : local_key(std::move(key)), public_key(local_key.public_key()) {}
    std::array<std::uint8_t, 32> chaining_key{};
    std::array<std::uint8_t, 32> inbound_state{};
    std::array<std::uint8_t, 32> outbound_state{};
    crypto::StaticPrivateKey local_key;
    crypto::StaticPublicKey public_key;
    std::array<std::uint8_t, 32> local_hash{};
  };
  std::shared_ptr<const Shared> shared_;
};

}  // namespace korvalen_core::tunnel
