/*
 * Builds the handshake's starting Noise state and turns a chaining key into header and data-phase
 * keys. Data keys take two HKDF stages: the chaining key gives one secret per direction, and each
 * secret then gives its own cipher key and header key.
 */
#include "korvalen-core/transport/ssu2/message/keys.hpp"

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hkdf.hpp"

namespace korvalen_core::transport::ssu2 {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

DataKeys expand(const crypto::SecretBytes<32>& k) noexcept {
  DataKeys keys;
  crypto::hkdf::derive_pair(k.span(), {}, bytes_of(kDataKeysLabel), keys.cipher_key.span(), keys.header_key.span());
  return keys;
}

}  // namespace

crypto::NoiseState initial_noise_state(const crypto::StaticPublicKey& responder_static) noexcept {
  // The name is 52 bytes, longer than a hash, so Noise starts from its digest instead of the
  // padded name.
  const auto ck = crypto::sha256({bytes_of(kNoiseProtocolName)});
  crypto::NoiseState state(ck, ck);
  // Mixing in nothing still rehashes h, so both sides must keep this step.
  state.mix_hash(std::span<const std::uint8_t>());
  state.mix_hash(responder_static);
  return state;
}

crypto::SecretBytes<32> derive_header_key(const crypto::SecretBytes<32>& ck, std::string_view label) noexcept {
  crypto::SecretBytes<32> key;
  crypto::hkdf::derive(ck.span(), {}, bytes_of(label), key.span());
  return key;
}

DataPhaseKeys derive_data_keys(const crypto::SecretBytes<32>& ck) noexcept {
  crypto::SecretBytes<32> kab, kba;
  crypto::hkdf::derive_pair(ck.span(), {}, {}, kab.span(), kba.span());
  return DataPhaseKeys{expand(kab), expand(kba)};
}

}  // namespace korvalen_core::transport::ssu2
