/*
 * Builds the tunnel test message from the inside out: payload, Data message, garlic clove, sealed
 * body, Garlic message. Each step consumes the bytes of the one before, so the order is fixed. A
 * step that fails ends in invariant_failed instead of an error for the caller.
 */
#include "korvalen-core/tunnel/pool/task/test_message.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::tunnel::pool::task {

// The text is 11 bytes, so the payload is 15: the big-endian length 00 00 00 0b, then the
// characters without a terminator.
std::vector<std::uint8_t> tunnel_test_payload() {
  constexpr std::string_view kText = "tunnel test";
  std::vector<std::uint8_t> payload(4 + kText.size());
  primitives::wire::store_be32(payload.data(), static_cast<std::uint32_t>(kText.size()));
  std::copy(kText.begin(), kText.end(), payload.begin() + 4);
  return payload;
}

std::vector<std::uint8_t> build_tunnel_test_message(const NoiseContext& noise, const TestMessageInput& input) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto id = input.message_id.value();
  const auto expiration = input.now + kTestMessageExpiration;
  const auto payload = tunnel_test_payload();
  auto data = i2np::MessageBuilder::standard()
                  .with_message_type(i2np::MessageType::Data)
                  .with_message_id(id)
                  .with_expiration(expiration)
                  .with_payload(payload)
                  .build();
  if (!data.ok()) error::invariant_failed("to succeed");
  // The garlic block takes whole seconds, so fractions are cut: a now of 1000.9 s gives date 1000
  // and clove expiration 1008, while both I2NP builders receive the uncut 1008.9 s.
  auto garlic = i2np::garlic::GarlicMessageBuilder()
                    .with_date_time(static_cast<std::uint32_t>(duration_cast<seconds>(input.now).count()))
                    .with_garlic_clove(i2np::MessageType::Data, primitives::MessageId(id),
                                       duration_cast<seconds>(expiration), i2np::garlic::DeliveryInstructions::local(),
                                       data.value())
                    .build();
  if (!garlic.ok()) error::invariant_failed("to succeed");
  auto plaintext = std::move(garlic).value();

  crypto::EphemeralPrivateKey ephemeral(input.ephemeral_secret);
  // The wipe must follow the construction of the key, which reads these bytes. The caller's buffer
  // is spent afterwards, so each message needs a fresh secret.
  crypto::wipe(input.ephemeral_secret);
  // Taken now because the private key is moved into the derivation on the next line, and the
  // public half is needed later for the message body.
  const auto ephemeral_public = ephemeral.public_key();
  auto key = noise.derive_outbound_garlic_key(noise.public_key(), std::move(ephemeral));
  if (!key.ok()) error::invariant_failed("to succeed");
  // The derivation yields both the cipher key and the associated data; opening the message needs
  // the same pair, or authentication fails.
  crypto::chachapoly::ChaChaPoly cipher(key.value().key.span());
  if (!cipher.encrypt_with_ad(key.value().associated_data, plaintext).ok()) error::invariant_failed("to succeed");

  // Length and ephemeral key in front of the ciphertext, in place.
  auto& body = plaintext;
  // Measured after sealing and before the prefix is inserted, so it covers the key and ciphertext
  // but not the length field itself. A sealed body of 100 bytes gives a length of 132 and a
  // payload of 136, since the prefix is 4 + 32 = 36 bytes.
  const auto sealed_len = static_cast<std::uint32_t>(32 + body.size());
  body.insert(body.begin(), 36, 0);
  primitives::wire::store_be32(body.data(), sealed_len);
  std::memcpy(body.data() + 4, ephemeral_public.bytes().data(), 32);
  auto message = i2np::MessageBuilder::standard()
                     .with_message_type(i2np::MessageType::Garlic)
                     .with_message_id(id)
                     .with_expiration(expiration)
                     .with_payload(body)
                     .build();
  if (!message.ok()) error::invariant_failed("to succeed");
  return std::move(message).value();
}

}  // namespace korvalen_core::tunnel::pool::task
