/*
 * Chooses tunnels for lookups and builds the outgoing lookup and publication messages. The payload
 * functions encode a DatabaseLookup that names where the answer should go, either a tunnel from a
 * lease or a router directly. The wrap functions add the I2NP header, and seal_lease_set_lookup
 * first encrypts the lookup to the floodfill's key inside a garlic message. Time, message ids and
 * key randomness all come in as arguments, so the output depends only on the input. Failures to
 * build a message are broken invariants; a missing tunnel or an unusable floodfill key is returned
 * as a QueryError.
 */
#include "korvalen-core/netdb/lookup.hpp"

#include <chrono>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::netdb {

namespace {

using i2np::database::DatabaseLookupBuilder;
using i2np::database::LookupReplyType;
using i2np::database::LookupType;

// Lease set and router info lookups through a tunnel differ only in the type passed here.
std::vector<std::uint8_t> tunnel_reply_lookup(std::span<const std::uint8_t, 32> key, LookupType type,
                                              const primitives::Lease& reply) {
  return DatabaseLookupBuilder(key, type)
      .with_reply_type(LookupReplyType{LookupReplyType::Tunnel{reply.tunnel_id, reply.router_id}})
      .build();
}

std::vector<std::uint8_t> wrap_standard(i2np::MessageType type, std::uint32_t message_id, Duration expiration,
                                        std::span<const std::uint8_t> payload) {
  auto bytes = i2np::MessageBuilder::standard()
                   .with_message_type(type)
                   .with_message_id(message_id)
                   .with_expiration(expiration)
                   .with_payload(payload)
                   .build();
  if (!bytes.ok()) error::invariant_failed("lookup message to succeed");
  return std::move(bytes).value();
}

}  // namespace

// Both directions are needed, one to send the lookup and one for its reply, so either pool being
// empty gives NoTunnel. The outbound pool is asked first, and its turn is used even when no
// inbound tunnel is found.
Result<LookupTunnels::Choice, error::QueryError> LookupTunnels::choose() {
  auto out = outbound.next();
  if (!out) return err(error::QueryError::NoTunnel);
  auto in = inbound.next();
  if (!in) return err(error::QueryError::NoTunnel);
  return Choice{*out, std::move(*in)};
}

std::optional<primitives::TunnelId> LookupTunnels::next_answer_outbound() {
  const auto& tunnels = outbound.items();
  if (tunnels.empty()) return std::nullopt;
  // Answers rotate on a counter of their own, separate from the outbound.next() used for lookups.
  // The modulo is taken on each call, so the list may grow or shrink in between: position 4 with 3
  // tunnels picks index 1. The empty check above keeps it from dividing by zero.
  return tunnels[answer_position_++ % tunnels.size()];
}

std::vector<std::uint8_t> lease_set_lookup_payload(std::span<const std::uint8_t, 32> key,
                                                   const primitives::Lease& reply) {
  return tunnel_reply_lookup(key, LookupType::LeaseSet, reply);
}

std::vector<std::uint8_t> router_info_lookup_payload(std::span<const std::uint8_t, 32> key,
                                                     const primitives::Lease& reply) {
  return tunnel_reply_lookup(key, LookupType::Router, reply);
}

std::vector<std::uint8_t> direct_router_info_lookup_payload(std::span<const std::uint8_t, 32> key,
                                                            const primitives::RouterId& local) {
  return DatabaseLookupBuilder(key, LookupType::Router)
      .with_reply_type(LookupReplyType{LookupReplyType::Router{local}})
      .build();
}

// The steps are to build the lookup, put it as a clove into a garlic payload, encrypt that with a
// key derived from a one-time key pair and the floodfill's key, and prepend the length and the
// one-time public key. The two message ids in randomness are separate: one for the clove, one for
// the outer header.
Result<std::vector<std::uint8_t>, error::QueryError> seal_lease_set_lookup(
    const tunnel::NoiseContext& noise, std::span<const std::uint8_t, 32> key, const primitives::Lease& reply,
    const crypto::StaticPublicKey& floodfill_key, Duration now, LookupRandomness randomness) {
  const auto lookup = lease_set_lookup_payload(key, reply);
  const auto expiration = now + kLookupExpiration;
  // The cast drops fractions, so 10.9 s is written as 10. The clove expiration is cut to whole
  // seconds too, while the outer header is given the uncut value.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  auto payload = i2np::garlic::GarlicMessageBuilder()
                     .with_date_time(static_cast<std::uint32_t>(seconds))
                     .with_garlic_clove(i2np::MessageType::DatabaseLookup,
                                        primitives::MessageId(randomness.clove_message_id),
                                        std::chrono::duration_cast<std::chrono::seconds>(expiration),
                                        i2np::garlic::DeliveryInstructions::local(), lookup)
                     .build();
  if (!payload.ok()) error::invariant_failed("garlic payload to succeed");

  crypto::EphemeralPrivateKey ephemeral(randomness.ephemeral);
  // The bytes can be wiped only once the key object has been built from them.
  crypto::wipe(randomness.ephemeral);
  // The public half has to be read before the key is moved into the derivation below, because it
  // is sent in the message for the floodfill to derive the same key.
  const auto ephemeral_public = ephemeral.public_key();
  auto garlic_key = noise.derive_outbound_garlic_key(floodfill_key, std::move(ephemeral));
  // Of the failures in this function, this is the only one returned to the caller.
  if (!garlic_key.ok()) return err(error::QueryError::Malformed);

  auto sealed = std::move(payload).value();
  crypto::chachapoly::ChaChaPoly cipher(garlic_key.value().key.span());
  // Encrypts the payload in place, bound to the associated data from the key derivation; from here
  // on sealed holds ciphertext.
  if (!cipher.encrypt_with_ad(garlic_key.value().associated_data, sealed).ok()) {
    error::invariant_failed("to succeed");
  }

  std::vector<std::uint8_t> garlic;
  garlic.reserve(4 + 32 + sealed.size());
  // The length counts the 32-byte public key as well as the ciphertext, but not its own 4 bytes:
  // 200 sealed bytes give 232. It must be taken after encryption, when sealed has its final size.
  primitives::wire::put_be32(garlic, static_cast<std::uint32_t>(32 + sealed.size()));
  primitives::wire::put_bytes(garlic, ephemeral_public.bytes());
  primitives::wire::put_bytes(garlic, sealed);
  return wrap_standard(i2np::MessageType::Garlic, randomness.message_id, expiration, garlic);
}

// Unlike the lease set lookup, this one is not garlic-encrypted; the lookup itself is the message
// payload.
std::vector<std::uint8_t> wrap_router_info_lookup(std::span<const std::uint8_t, 32> key, const primitives::Lease& reply,
                                                  Duration now, std::uint32_t message_id) {
  const auto lookup = router_info_lookup_payload(key, reply);
  return wrap_standard(i2np::MessageType::DatabaseLookup, message_id, now + kLookupExpiration, lookup);
}

// Uses the short header, where the tunnel version uses the standard one, and asks for the answer
// at the local router instead of a lease.
std::vector<std::uint8_t> wrap_direct_router_info_lookup(std::span<const std::uint8_t, 32> key,
                                                         const primitives::RouterId& local, Duration now,
                                                         std::uint32_t message_id) {
  const auto lookup = direct_router_info_lookup_payload(key, local);
  auto bytes = i2np::MessageBuilder::short_form()
                   .with_message_type(i2np::MessageType::DatabaseLookup)
                   .with_message_id(message_id)
                   .with_expiration(now + kLookupExpiration)
                   .with_payload(lookup)
                   .build();
  if (!bytes.ok()) error::invariant_failed("lookup message to succeed");
  return std::move(bytes).value();
}

// Builds the store that publishes a router info, already compressed by the caller. The reply token
// and the local router id ask the receiver to acknowledge directly to this router, so the caller
// can match the token to the publication. The expiration is used as given, without adding
// kLookupExpiration.
std::vector<std::uint8_t> publication_store(std::span<const std::uint8_t, 32> key, std::vector<std::uint8_t> compressed,
                                            std::uint32_t reply_token, const primitives::RouterId& local,
                                            std::uint32_t message_id, Duration expiration) {
  using namespace i2np::database;
  auto store = DatabaseStoreBuilder(key, DatabaseStoreKind{DatabaseStoreKind::RouterInfo{std::move(compressed)}})
                   .with_reply_type(ReplyType{ReplyType::Router{reply_token, local}})
                   .build();
  if (!store.ok()) error::invariant_failed("to succeed");
  auto message = i2np::MessageBuilder::short_form()
                     .with_message_type(i2np::MessageType::DatabaseStore)
                     .with_message_id(message_id)
                     .with_expiration(expiration)
                     .with_payload(store.value())
                     .build();
  if (!message.ok()) error::invariant_failed("to succeed");
  return std::move(message).value();
}

}  // namespace korvalen_core::netdb
