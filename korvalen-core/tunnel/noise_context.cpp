/*
 * Holds the precomputed start of the Noise_N handshake and finishes it for either side of a
 * message. The constructor hashes as far as the inputs known in advance allow; each message then
 * adds an ephemeral key and one X25519 result. Outbound garlic keys are derived directly, while
 * inbound garlic keys and both kinds of build session go through responder_step, so they share one
 * derivation.
 */
#include "korvalen-core/tunnel/noise_context.hpp"

#include <algorithm>
#include <string_view>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hkdf.hpp"

namespace korvalen_core::tunnel {

namespace {
constexpr std::string_view kProtocolName = "Noise_N_25519_ChaChaPoly_SHA256";
// At 31 bytes the name fits the 32-byte chaining key and leaves one zero at the end; a name over
// 32 bytes would run past the array.
static_assert(kProtocolName.size() == 31);
}  // namespace

NoiseContext::NoiseContext(crypto::StaticPrivateKey local_key, std::span<const std::uint8_t, 32> local_hash) {
  auto shared = std::make_shared<Shared>(std::move(local_key));
  // The name is shorter than a hash, so it is padded with zeros rather than hashed.
  std::copy(kProtocolName.begin(), kProtocolName.end(), shared->chaining_key.begin());
  // This second hash is Noise's step of mixing in an empty prologue. The outbound state stops here
  // because the next input, the recipient's static key, differs per message; the inbound state can
  // go one step further with the owner's own key.
  shared->outbound_state = crypto::sha256(shared->chaining_key);
  shared->inbound_state = crypto::sha256({shared->outbound_state, shared->public_key.bytes()});
  std::copy(local_hash.begin(), local_hash.end(), shared->local_hash.begin());
  shared_ = std::move(shared);
}

// The recipient arrives at the same associated data from its inbound_state, which already holds
// its static key, by adding the ephemeral key.
ErrorOr<GarlicKey> NoiseContext::derive_outbound_garlic_key(const crypto::StaticPublicKey& remote_static_key,
                                                            crypto::EphemeralPrivateKey ephemeral_key) const {
  const auto ephemeral_public = ephemeral_key.public_key();
  const auto mixed_remote = crypto::sha256({shared_->outbound_state, remote_static_key.bytes()});
  GarlicKey out;
  out.associated_data = crypto::sha256({mixed_remote, ephemeral_public.bytes()});
  auto shared_secret = ephemeral_key.diffie_hellman(remote_static_key);
  if (!shared_secret.ok()) return err(std::move(shared_secret).error());
  // Needed only as HKDF's first output; a garlic message has no later step that would use it, so
  // it is dropped on return.
  crypto::SecretBytes<32> chaining_key;
  crypto::hkdf::derive_pair(shared_->chaining_key, shared_secret.value().span(), {}, chaining_key.span(),
                            out.key.span());
  return out;
}

// Gives the chaining key as well as the cipher key, because a short session derives its tunnel
// keys from it and a long session seals its reply under it.
ErrorOr<NoiseResponderState> NoiseContext::responder_step(std::span<const std::uint8_t, 32> ephemeral_key) const {
  const crypto::StaticPublicKey ephemeral_public(ephemeral_key);
  auto shared_secret = shared_->local_key.diffie_hellman(ephemeral_public);
  if (!shared_secret.ok()) return err(Error(Error::Chacha20Poly1305{}));
  NoiseResponderState state;
  crypto::hkdf::derive_pair(shared_->chaining_key, shared_secret.value().span(), {}, state.chaining_key.span(),
                            state.aead_key.span());
  state.state_hash = crypto::sha256({shared_->inbound_state, ephemeral_key});
  return state;
}

// Keeps just the cipher key and the hash, as no reply is sealed from a garlic message's handshake.
ErrorOr<GarlicKey> NoiseContext::derive_inbound_garlic_key(std::span<const std::uint8_t, 32> ephemeral_key) const {
  auto state = responder_step(ephemeral_key);
  if (!state.ok()) return err(std::move(state).error());
  GarlicKey out;
  out.key = state.value().aead_key;
  out.associated_data = state.value().state_hash;
  return out;
}

ErrorOr<ShortInboundSession> NoiseContext::create_short_inbound_session(
    std::span<const std::uint8_t, 32> ephemeral_key) const {
  auto state = responder_step(ephemeral_key);
  if (!state.ok()) return err(std::move(state).error());
  return ShortInboundSession(std::move(state).value());
}

ErrorOr<LongInboundSession> NoiseContext::create_long_inbound_session(
    std::span<const std::uint8_t, 32> ephemeral_key) const {
  auto state = responder_step(ephemeral_key);
  if (!state.ok()) return err(std::move(state).error());
  return LongInboundSession(std::move(state).value());
}

}  // namespace korvalen_core::tunnel
