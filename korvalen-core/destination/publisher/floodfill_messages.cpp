/*
 * Builds the bytes a destination sends to a floodfill. Two functions serialize the plain bodies, a
 * lease set store and the lookup that checks it, each naming the tunnel of one of our leases for
 * the answer. The third wraps such a body as a garlic clove, encrypts it to the floodfill's static
 * key and frames it as an I2NP message. It keeps no state between calls, but it consumes the
 * caller's randomness, so each message needs a fresh one.
 */
#include "korvalen-core/destination/publisher/floodfill_messages.hpp"

#include "korvalen-core/destination/publisher/ephemeral_agreement.hpp"

#include <chrono>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hkdf.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::destination::publisher {

// The token is not checked here: the caller must pass a nonzero one, as the reply tunnel is always
// written.
std::vector<std::uint8_t> lease_set_store(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> lease_set,
                                          std::uint32_t reply_token, const primitives::Lease& reply) {
  using namespace i2np::database;
  auto store = DatabaseStoreBuilder(
                   key, DatabaseStoreKind{DatabaseStoreKind::LeaseSet2{{lease_set.begin(), lease_set.end()}}})
                   .with_reply_type(ReplyType{ReplyType::Tunnel{reply_token, reply.tunnel_id, reply.router_id}})
                   .build();
  // Only compressed router infos have a length limit.
  if (!store.ok()) error::invariant_failed("to succeed");
  return std::move(store).value();
}

std::vector<std::uint8_t> verification_lookup(std::span<const std::uint8_t, 32> key, const primitives::Lease& reply) {
  using namespace i2np::database;
  return DatabaseLookupBuilder(key, LookupType::LeaseSet)
      .with_reply_type(LookupReplyType{LookupReplyType::Tunnel{reply.tunnel_id, reply.router_id}})
      .build();
}

ErrorOr<std::vector<std::uint8_t>> seal_for_floodfill(const tunnel::NoiseContext& noise,
                                                      const crypto::StaticPublicKey& floodfill_key,
                                                      i2np::MessageType clove_type, std::span<const std::uint8_t> body,
                                                      korvalen_base::task::Duration now, GarlicRandomness& randomness) {
  // `now` counts from the epoch. The clove's expiration is cut to whole seconds while the outer
  // message gets the full value: at 1000.7 s the DateTime is 1000, the clove expires at 1008 and
  // the message at 1008.7.
  const auto expiration = now + kMessageExpiration;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  auto payload = i2np::garlic::GarlicMessageBuilder()
                     .with_date_time(static_cast<std::uint32_t>(seconds))
                     .with_garlic_clove(clove_type, primitives::MessageId(randomness.clove_message_id),
                                        std::chrono::duration_cast<std::chrono::seconds>(expiration),
                                        i2np::garlic::DeliveryInstructions::local(), body)
                     .build();
  if (!payload.ok()) {
    // This return comes before the wipe below, so the ephemeral key has to be cleared here too.
    crypto::wipe(randomness.ephemeral_key);
    return err(std::move(payload).error());
  }

  // Noise_N towards the floodfill's static key rs from our precomputed state:
  // h = SHA-256(SHA-256(state || rs) || e.pub), (ck, k) = HKDF(ck, DH(e, rs)).
  auto agreement = ephemeral_agreement(randomness.ephemeral_key, floodfill_key);
  // Wiped before the result is looked at, so a failed agreement leaves no key behind either. A
  // second call with the same randomness would run on a zeroed key.
  crypto::wipe(randomness.ephemeral_key);
  if (!agreement) return err(Error(Error::InvalidData{}));
  const auto& ephemeral_public = agreement->public_key;
  const auto mixed_remote = crypto::sha256({noise.outbound_state(), floodfill_key.bytes()});
  const auto associated_data = crypto::sha256({mixed_remote, ephemeral_public.bytes()});
  crypto::SecretBytes<32> chaining_key;
  crypto::SecretBytes<32> cipher_key;
  // Only cipher_key is used from here on: one message is sealed, so nothing continues from the new
  // chaining key.
  crypto::hkdf::derive_pair(noise.chaining_key(), agreement->shared.span(), {}, chaining_key.span(),
                            cipher_key.span());

  auto sealed = std::move(payload).value();
  // Encrypts in place under a key derived for this message alone; sealed.size() below therefore
  // counts the ciphertext with its authentication tag.
  crypto::chachapoly::ChaChaPoly cipher(cipher_key.span());
  if (!cipher.encrypt_with_ad(associated_data, sealed).ok()) error::invariant_failed("to succeed");

  std::vector<std::uint8_t> garlic;
  garlic.reserve(4 + 32 + sealed.size());
  // The length covers the ephemeral key and ciphertext but not its own four bytes: 500 sealed
  // bytes give a field of 532 and a payload of 536. The public key travels in the clear because
  // the floodfill needs it to derive the same cipher key.
  primitives::wire::put_be32(garlic, static_cast<std::uint32_t>(32 + sealed.size()));
  primitives::wire::put_bytes(garlic, ephemeral_public.bytes());
  primitives::wire::put_bytes(garlic, sealed);

  auto message = i2np::MessageBuilder::standard()
                     .with_message_type(i2np::MessageType::Garlic)
                     .with_message_id(randomness.message_id)
                     .with_expiration(expiration)
                     .with_payload(garlic)
                     .build();
  if (!message.ok()) return err(std::move(message).error());
  return std::move(message).value();
}

}  // namespace korvalen_core::destination::publisher
