#pragma once
// Key schedule of the SSU2 handshake (Noise XK with header protection), around `NoiseState`.

#include <cstdint>
#include <span>
#include <string_view>

#include "korvalen-core/crypto/noise.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/crypto/x25519.hpp"

namespace korvalen_core::transport::ssu2 {

inline constexpr std::string_view kNoiseProtocolName = "Noise_XKchaobfse+hs1+hs2+hs3_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kSessionCreatedHeaderLabel = "SessCreateHeader";
inline constexpr std::string_view kSessionConfirmedHeaderLabel = "SessionConfirmed";
inline constexpr std::string_view kDataKeysLabel = "HKDFSSU2DataKeys";

// The state both sides start from: ck = h = SHA-256(protocol name), h mixed with the empty
// prologue and then with the responder's static key.
crypto::NoiseState initial_noise_state(const crypto::StaticPublicKey& responder_static) noexcept;

// T1 of HKDF(ck, empty, label): the second header key of SessionCreated or SessionConfirmed.
crypto::SecretBytes<32> derive_header_key(const crypto::SecretBytes<32>& ck, std::string_view label) noexcept;

// One direction of the data phase.
struct DataKeys {
  crypto::SecretBytes<32> cipher_key;
  crypto::SecretBytes<32> header_key;  // masks bytes 8-15
};

// (kab, kba) = HKDF(ck, empty, empty); each expanded with "HKDFSSU2DataKeys" into its cipher
// key and second header key. The initiator sends with `ab` and receives with `ba`.
struct DataPhaseKeys {
  DataKeys ab;
  DataKeys ba;
};
DataPhaseKeys derive_data_keys(const crypto::SecretBytes<32>& ck) noexcept;

}  // namespace korvalen_core::transport::ssu2
