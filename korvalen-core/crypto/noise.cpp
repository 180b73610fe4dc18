/*
 * Advances a handshake's chaining key and transcript hash; each step feeds the previous value into
 * the next, so both peers must make the same calls in the same order.
 */
#include "korvalen-core/crypto/noise.hpp"

#include <algorithm>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hkdf.hpp"

namespace korvalen_core::crypto {

NoiseState::NoiseState(std::span<const std::uint8_t, 32> chaining_key, std::span<const std::uint8_t, 32> hash) noexcept
    : ck_(chaining_key) {
  std::copy(hash.begin(), hash.end(), h_.begin());
}

SecretBytes<32> NoiseState::mix_shared_secret(const SharedSecret& shared) noexcept {
  SecretBytes<32> next_ck;
  SecretBytes<32> key;
  // The old chaining key is the salt.
  hkdf::derive_pair(ck_.span(), shared.span(), {}, next_ck.span(), key.span());
  ck_ = next_ck;
  return key;
}

NoiseState& NoiseState::mix_hash(std::span<const std::uint8_t> data) noexcept {
  h_ = sha256({std::span<const std::uint8_t>(h_), data});
  return *this;
}

}  // namespace korvalen_core::crypto
