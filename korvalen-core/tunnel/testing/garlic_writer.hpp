#pragma once
// Test helper: garlic messages to a router's static key, sealed the way other routers seal them
// (Noise_N with a fresh ephemeral key), with cloves added by the caller.

#include <cstdint>
#include <vector>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"

namespace korvalen_core::tunnel::testing {

// The Garlic payload: 4-byte length, the ephemeral public key, ciphertext and tag.
inline std::vector<std::uint8_t> seal_garlic(const NoiseContext& sender, const crypto::StaticPublicKey& recipient,
                                             std::span<const std::uint8_t, 32> ephemeral_secret,
                                             std::vector<std::uint8_t> plaintext) {
  crypto::EphemeralPrivateKey ephemeral(ephemeral_secret);
  const auto epub = ephemeral.public_key();
  auto key = sender.derive_outbound_garlic_key(recipient, std::move(ephemeral)).value();
  crypto::chachapoly::ChaChaPoly cipher(key.key.span());
  if (!cipher.encrypt_with_ad(key.associated_data, plaintext).ok()) return {};
  std::vector<std::uint8_t> payload;
  const auto len = static_cast<std::uint32_t>(32 + plaintext.size());
  payload = {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)};
  payload.insert(payload.end(), epub.bytes().begin(), epub.bytes().end());
  payload.insert(payload.end(), plaintext.begin(), plaintext.end());
  return payload;
}

inline i2np::Message garlic_message(std::vector<std::uint8_t> payload, std::uint32_t id = 1) {
  i2np::Message m;
  m.message_type = i2np::MessageType::Garlic;
  m.message_id = id;
  m.expiration = std::chrono::seconds(2'000'000'000);
  m.payload = std::move(payload);
  return m;
}

}  // namespace korvalen_core::tunnel::testing
