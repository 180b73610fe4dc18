/*
 * Opens one garlic message and turns its cloves into deliveries for the caller. The payload passes
 * a length check and a replay check, is decrypted in place with a key derived from its ephemeral
 * key, and is parsed into blocks. A failure up to that point refuses the whole message; after it,
 * each clove stands alone and a bad one only raises the dropped count. Local cloves become
 * messages, while router and tunnel cloves pass a shared rate limit and are serialized for
 * sending. The replay record and the rate limit persist between calls.
 */
#include "korvalen-core/tunnel/garlic_handler.hpp"

#include <openssl/crypto.h>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/i2np/tunnel_gateway.hpp"
#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::tunnel {

namespace {

constexpr std::string_view kTarget = "korvalen::tunnel::garlic";

using namespace i2np::garlic;

// The names are indexed by the variant's alternative, so they must keep the order of
// GarlicMessageBlock, and a new alternative needs a name here or the index runs past the array.
std::string_view block_name(const GarlicMessageBlock& block) {
  static constexpr std::string_view kNames[] = {"DateTime", "Termination", "Options",     "MessageNumber", "NextKey",
                                                "Ack",      "AckRequest",  "GarlicClove", "Padding"};
  return kNames[block.index()];
}

std::string_view delivery_name(DeliveryKind kind) {
  switch (kind) {
    case DeliveryKind::Local: return "Local";
    case DeliveryKind::Destination: return "Destination";
    case DeliveryKind::Router: return "Router";
    case DeliveryKind::Tunnel: return "Tunnel";
  }
  return "Unknown";
}

// Shared by short, replayed and unparsable messages; failures of key derivation and decryption are
// passed on with their own errors.
Error invalid_message() { return Error(error::TunnelError(error::detail::TunnelErrorCases::InvalidMessage{})); }

}  // namespace

ErrorOr<GarlicCloves> GarlicHandler::handle_message(i2np::Message message, korvalen_base::task::Duration now,
                                                    RandomU64 random) {
  KLOG_TRACE(kTarget, "garlic message", KV("message_id", message.message_id),
             KV("expiration", message.expiration.count()));
  // Must come before the key is viewed: a fixed-size span built from a pointer checks no bounds.
  // The key occupies payload bytes 4 to 35.
  if (message.payload.size() < kGarlicHeaderLen) {
    KLOG_WARN_LIMITED(kTarget, "garlic message is too short", KV("message_id", message.message_id),
                      KV("expiration", message.expiration.count()));
    return err(invalid_message());
  }
  const std::span<const std::uint8_t, 32> ephemeral_key(message.payload.data() + 4, 32);
  // Looked up before the key derivation, so a repeated message costs no key agreement or
  // decryption.
  if (replays_.contains(ephemeral_key, now)) {
    KLOG_WARN_LIMITED(kTarget, "dropping replayed garlic message", KV("message_id", message.message_id));
    return err(invalid_message());
  }

  auto key = noise_.derive_inbound_garlic_key(ephemeral_key);
  if (!key.ok()) return err(std::move(key).error());
  // Decrypted where it lies: the plaintext is the payload after the header, without the tag.
  auto sealed = std::span<std::uint8_t>(message.payload).subspan(kGarlicHeaderLen);
  auto opened = [&] {
    crypto::chachapoly::ChaChaPoly cipher(key.value().key.span());
    return cipher.decrypt_with_ad_in_place(key.value().associated_data, sealed);
  }();
  // Wiped before the result is looked at, so the key is cleared after a failed decryption too.
  OPENSSL_cleanse(key.value().key.data(), key.value().key.size());
  if (!opened.ok()) return err(std::move(opened).error());
  (void)replays_.insert(ephemeral_key, now);

  const auto plaintext = sealed.first(sealed.size() - crypto::chachapoly::kTagSize);
  auto parsed = GarlicMessage::parse(plaintext);
  if (!parsed) return err(invalid_message());

  // Truncated to whole seconds, so a clove is still accepted during its expiry second: with
  // expiration 100 s it passes at 100.9 s and is dropped from 101 s on.
  const auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  GarlicCloves out;
  out.cloves.reserve(parsed->blocks.size());
  for (const auto& block : parsed->blocks) {
    const auto* clove = std::get_if<block::GarlicClove>(&block);
    // Other block types are skipped without raising the dropped count, which covers cloves only.
    if (clove == nullptr) {
      KLOG_TRACE(kTarget, "ignoring garlic block", KV("block", block_name(block)));
      continue;
    }
    const auto& delivery = clove->delivery_instructions;
    if (clove->expiration < now_seconds) {
      KLOG_DEBUG(kTarget, "dropping expired i2np message", KV("message_id", clove->message_id),
                 KV("message_type", i2np::debug(clove->message_type)),
                 KV("delivery_instructions", delivery_name(delivery.kind)));
      ++out.dropped;
      continue;
    }
    // The continue statements in this switch move on to the next block; only router and tunnel
    // deliveries break out to the forwarding code below.
    switch (delivery.kind) {
      case DeliveryKind::Local: {
        i2np::Message local;
        local.message_type = clove->message_type;
        local.message_id = clove->message_id.value();
        local.expiration = clove->expiration;
        local.payload.assign(clove->message_body.begin(), clove->message_body.end());
        out.cloves.push_back(RoutedClove{RoutedClove::Local{std::move(local)}});
        continue;
      }
      case DeliveryKind::Destination:
        KLOG_WARN_LIMITED(kTarget, "ignoring destination", KV("hash", primitives::RouterId::from(delivery.hash)));
        ++out.dropped;
        continue;
      case DeliveryKind::Router:
      case DeliveryKind::Tunnel:
        break;
    }
    // Expired, local and destination cloves never get here, so they use up none of the forwarding
    // allowance.
    if (!forwarded_.allow(now)) {
      KLOG_DEBUG(kTarget, "dropping garlic clove over the forwarding rate", KV("message_id", clove->message_id),
                 KV("delivery_instructions", delivery_name(delivery.kind)));
      ++out.dropped;
      continue;
    }
    const auto target = primitives::RouterId::from(delivery.hash);
    if (delivery.kind == DeliveryKind::Router) {
      auto bytes = i2np::MessageBuilder::short_form()
                       .with_message_type(clove->message_type)
                       .with_message_id(clove->message_id.value())
                       .with_expiration(clove->expiration)
                       .with_payload(clove->message_body)
                       .build();
      if (!bytes.ok()) {
        ++out.dropped;
        continue;
      }
      out.cloves.push_back(RoutedClove{RoutedClove::Router{target, std::move(bytes).value()}});
      continue;
    }
    // A tunnel delivery is wrapped twice: the clove becomes a standard-form message, that goes
    // into a TunnelGateway payload naming the tunnel, and this is sent in short form to the router
    // in the delivery hash. The inner message keeps the clove's id and both layers keep its
    // expiration.
    auto inner = i2np::MessageBuilder::standard()
                     .with_message_type(clove->message_type)
                     .with_message_id(clove->message_id.value())
                     .with_expiration(clove->expiration)
                     .with_payload(clove->message_body)
                     .build();
    if (!inner.ok()) {
      ++out.dropped;
      continue;
    }
    auto gateway_payload = i2np::TunnelGateway{delivery.tunnel_id, inner.value()}.serialize();
    if (!gateway_payload.ok()) {
      ++out.dropped;
      continue;
    }
    // The outer message gets an id of its own, the low 32 bits of the random number, so the
    // clove's id appears only in the inner message.
    auto bytes = i2np::MessageBuilder::short_form()
                     .with_message_type(i2np::MessageType::TunnelGateway)
                     .with_message_id(static_cast<std::uint32_t>(random()))
                     .with_expiration(clove->expiration)
                     .with_payload(gateway_payload.value())
                     .build();
    if (!bytes.ok()) {
      ++out.dropped;
      continue;
    }
    out.cloves.push_back(RoutedClove{RoutedClove::Tunnel{target, delivery.tunnel_id, std::move(bytes).value()}});
  }
  return out;
}

}  // namespace korvalen_core::tunnel
