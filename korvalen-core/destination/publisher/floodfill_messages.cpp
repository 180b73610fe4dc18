#include "korvalen-core/destination/publisher/floodfill_messages.hpp"

#include <chrono>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::destination::publisher {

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
                                                      korvalen_util::task::Duration now, GarlicRandomness& randomness) {
  const auto expiration = now + kMessageExpiration;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  auto payload = i2np::garlic::GarlicMessageBuilder()
                     .with_date_time(static_cast<std::uint32_t>(seconds))
                     .with_garlic_clove(clove_type, primitives::MessageId(randomness.clove_message_id),
                                        std::chrono::duration_cast<std::chrono::seconds>(expiration),
                                        i2np::garlic::DeliveryInstructions::local(), body)
                     .build();
  if (!payload.ok()) {
    crypto::wipe(randomness.ephemeral_key);
    return err(std::move(payload).error());
  }

  crypto::EphemeralPrivateKey ephemeral(randomness.ephemeral_key);
  crypto::wipe(randomness.ephemeral_key);
  const auto ephemeral_public = ephemeral.public_key();
  auto garlic_key = noise.derive_outbound_garlic_key(floodfill_key, std::move(ephemeral));
  if (!garlic_key.ok()) return err(std::move(garlic_key).error());

  auto sealed = std::move(payload).value();
  crypto::chachapoly::ChaChaPoly cipher(garlic_key.value().key.span());
  if (!cipher.encrypt_with_ad(garlic_key.value().associated_data, sealed).ok()) error::invariant_failed("to succeed");

  std::vector<std::uint8_t> garlic;
  garlic.reserve(4 + 32 + sealed.size());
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
