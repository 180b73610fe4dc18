#pragma once
// The pieces that the NewSession and NewSessionReply messages share: the Noise chaining key and
// handshake hash, MixHash, MixKey over an X25519 agreement, and the ExistingSession AEAD.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/destination/session/tag_set.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/result.hpp"

namespace korvalen_core::destination::session {

using Key32 = crypto::SecretBytes<32>;

inline std::span<const std::uint8_t> label(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// h = SHA-256(h || data)
void mix_hash(Key32& h, std::span<const std::uint8_t> data) noexcept;

// (ck, k) = HKDF(ck, DH(secret, peer), ""): ck is replaced, k returned. A peer key X25519
// refuses (small order, all zeros) fails with InvalidKey and leaves ck as it was.
template <class Secret>
Result<Key32, SessionError> mix_key(Key32& ck, const Secret& secret, const crypto::StaticPublicKey& peer);

Result<Key32, SessionError> mix_shared(Key32& ck, const crypto::SharedSecret& shared) noexcept;

// ExistingSession messages: tag || ChaCha20-Poly1305(key, nonce = tag index, ad = tag)(payload).
std::vector<std::uint8_t> seal_existing_session(const TagSetEntry& entry, std::span<const std::uint8_t> payload);
// `message` is the garlic body with its 4-byte length; Chacha when it does not authenticate
// (also when it is too short to hold the Poly1305 tag).
Result<std::vector<std::uint8_t>, SessionError> open_existing_session(const TagSetEntry& entry,
                                                                       std::span<const std::uint8_t> message);

inline constexpr std::size_t kGarlicLengthSize = 4;
inline constexpr std::size_t kTagSize = 8;

template <class Secret>
Result<Key32, SessionError> mix_key(Key32& ck, const Secret& secret, const crypto::StaticPublicKey& peer) {
  auto shared = secret.diffie_hellman(peer);
  if (!shared) return err(SessionError::InvalidKey);
  return mix_shared(ck, *shared);
}

}  // namespace korvalen_core::destination::session
