/*
 * Builds and opens the NewSession message, the first step of a Noise handshake between two
 * destinations. The constructor derives a chaining key and two starting hashes once; sealing and
 * opening then work on local copies, so one context serves many messages. Both directions must mix
 * the same bytes in the same order, since each section is authenticated against the running hash.
 * A sender first builds the garlic blocks and then seals them, keeping the resulting keys for the
 * replies, while a receiver gets the matching keys together with the still unparsed blocks.
 */
#include "korvalen-core/destination/session/context.hpp"

#include <chrono>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/elligator2.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::destination::session {

namespace {

constexpr std::string_view kTarget = "korvalen::destination::session::context";
constexpr std::string_view kProtocolName = "Noise_IKelg2+hs2_25519_ChaChaPoly_SHA256";
constexpr auto kCloveLifetime = std::chrono::seconds(8);

using crypto::chachapoly::ChaChaPoly;
using i2np::garlic::DeliveryInstructions;
using i2np::garlic::GarlicMessageBuilder;

// Assembles the bytes least significant first, so the result doesn't depend on the host's byte
// order: 01 02 00 00 gives 513.
std::uint32_t random_u32(crypto::RandomFill fill) {
  std::uint8_t bytes[4];
  fill(std::span<std::uint8_t>(bytes, 4));
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// Prefixes the payload with its length as four bytes, most significant first: 300 bytes start with
// 00 00 01 2c. The narrowing to 32 bits loses nothing because both callers reject payloads above
// 65535 bytes beforehand.
std::vector<std::uint8_t> data_body(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> body;
  body.reserve(4 + payload.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(n >> shift));
  body.insert(body.end(), payload.begin(), payload.end());
  return body;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Folds whatever error the garlic builder reports into Malformed, so callers see a single error
// type.
Result<std::vector<std::uint8_t>, SessionError> built(ErrorOr<std::vector<std::uint8_t>> result) {
  if (!result) return err(SessionError::Malformed);
  return std::move(result).value();
}

}  // namespace

Result<std::vector<std::uint8_t>, SessionError> build_data_clove_payload(const DestinationId& remote,
                                                                         std::span<const std::uint8_t> payload,
                                                                         Duration time_since_epoch,
                                                                         crypto::RandomFill fill) {
  // Checked before a random id is drawn or the payload copied, so an oversized payload costs
  // neither.
  if (payload.size() > 0xffff) return err(SessionError::Malformed);
  const auto remote_hash = remote.to_bytes();
  const auto body = data_body(payload);
  return built(GarlicMessageBuilder{}
                   .with_garlic_clove(i2np::MessageType::Data, primitives::MessageId(random_u32(fill)),
                                      time_since_epoch + kCloveLifetime, DeliveryInstructions::destination(remote_hash),
                                      body)
                   .build());
}

Result<std::vector<std::uint8_t>, SessionError> build_new_session_payload(const DestinationId& local,
                                                                          const DestinationId& remote,
                                                                          std::span<const std::uint8_t> lease_set,
                                                                          std::span<const std::uint8_t> payload,
                                                                          Duration time_since_epoch,
                                                                          crypto::RandomFill fill) {
  if (payload.size() > 0xffff) return err(SessionError::Malformed);
  const auto local_hash = local.to_bytes();
  const auto remote_hash = remote.to_bytes();
  auto store = i2np::database::DatabaseStoreBuilder(
                   local_hash, i2np::database::DatabaseStoreKind{i2np::database::DatabaseStoreKind::LeaseSet2{
                                   std::vector<std::uint8_t>(lease_set.begin(), lease_set.end())}})
                   .build();
  // A lease set the store builder refuses ends the work here; the store is dereferenced further
  // down and must hold a value by then.
  if (!store) return err(SessionError::Malformed);
  const auto body = data_body(payload);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time_since_epoch).count();
  const auto expiration = time_since_epoch + kCloveLifetime;
  // Each clove gets its own id, the store's drawn first. In create_new_session both draws precede
  // the ephemeral key, an order that matters to a fill with a fixed sequence.
  const auto store_id = primitives::MessageId(random_u32(fill));
  const auto data_id = primitives::MessageId(random_u32(fill));
  return built(GarlicMessageBuilder{}
                   .with_date_time(static_cast<std::uint32_t>(seconds))
                   .with_garlic_clove(i2np::MessageType::DatabaseStore, store_id, expiration,
                                      DeliveryInstructions::local(), *store)
                   .with_garlic_clove(i2np::MessageType::Data, data_id, expiration,
                                      DeliveryInstructions::destination(remote_hash), body)
                   .build());
}

// The public key is computed from the member, not from the moved-from parameter, which relies on
// static_key_ being declared before public_key_. Hashing the name gives the chaining key, and
// hashing that again equals mixing in an empty Noise prologue.
RatchetKeyContext::RatchetKeyContext(crypto::StaticPrivateKey static_key)
    : static_key_(std::move(static_key)), public_key_(static_key_.public_key()) {
  const auto name = crypto::sha256(label(kProtocolName));
  chaining_key_ = Key32(name);
  outbound_hash_ = Key32(crypto::sha256(name));
  inbound_hash_ = outbound_hash_;
  // For incoming messages we are the responder, whose static key is known in advance and so can be
  // mixed in once. The outbound hash stays without it, because there the responder's key differs
  // per call and is mixed in by seal_new_session.
  mix_hash(inbound_hash_, public_key_.bytes());
}

Result<DecryptedNewSession, SessionError> RatchetKeyContext::decrypt_new_session(std::span<const std::uint8_t> message,
                                                                            SessionLog* log) const {
  // The fixed offsets below depend on this check: 4 bytes of length, 32 of representative, 48 of
  // sealed static key and at least a 16-byte tag make 100. The error is returned even when the log
  // line is suppressed.
  if (message.size() < kMinNewSessionLen) {
    if (auto suppressed = admit(log, SessionLine::ShortNewSession)) {
      KLOG_WARN(kTarget, "`NewSession` message is too short", KV("message_len", message.size()),
                KV("suppressed", *suppressed));
    }
    return err(SessionError::Malformed);
  }
  // The decoder clears the representative's two padding bits and maps every 32 bytes to a key.
  const auto ephemeral = crypto::elligator2::decode(message.subspan<4, 32>());
  Key32 h = inbound_hash_;
  // The hash takes the decoded key rather than the 32 bytes received, just as the sealing side
  // mixes its public key and not the representative.
  mix_hash(h, ephemeral.bytes());
  Key32 ck = chaining_key_;
  auto k = mix_key(ck, static_key_, ephemeral);
  if (!k) {
    if (auto suppressed = admit(log, SessionLine::UndecodableKey)) {
      KLOG_WARN(kTarget, "failed to elligator2-decode public key", KV("representative", hex(message.subspan(4, 32))),
                KV("suppressed", *suppressed));
    }
    return err(SessionError::Malformed);
  }
  const auto static_section = message.subspan(36, 48);
  // Decryption works in place, so it runs on a copy: the sealed bytes are still needed for the
  // hash below, and the sender's key is read from the copy.
  std::vector<std::uint8_t> remote_static(static_section.begin(), static_section.end());
  if (!ChaChaPoly(k->span()).decrypt_with_ad(h.span(), remote_static)) {
    KLOG_DEBUG(kTarget, "failed decrypt static key section", KV("error", "Chacha"));
    return err(SessionError::Chacha);
  }
  const crypto::StaticPublicKey remote_key(std::span<const std::uint8_t, 32>(remote_static.data(), 32));
  // Must precede the payload decryption, whose associated data is this hash; a payload thereby
  // opens only together with the static key section it was sealed with.
  mix_hash(h, static_section);
  // Agreement between the two static keys yields the payload key. Until the payload opens with it,
  // remote_key is merely what the sender claims.
  k = mix_key(ck, static_key_, remote_key);
  if (!k) {
    KLOG_DEBUG(kTarget, "refused sender static key", KV("error", "InvalidKey"));
    return err(k.error());
  }
  // 84 is 4 + 32 + 48. A message of exactly 100 bytes leaves a bare tag here, meaning an empty
  // payload.
  const auto payload_section = message.subspan(84);
  std::vector<std::uint8_t> payload(payload_section.begin(), payload_section.end());
  if (!ChaChaPoly(k->span()).decrypt_with_ad(h.span(), payload)) {
    KLOG_DEBUG(kTarget, "failed decrypt payload section", KV("error", "Chacha"));
    return err(SessionError::Chacha);
  }
  mix_hash(h, payload_section);
  return DecryptedNewSession{std::move(ck), std::move(h), ephemeral, remote_key, std::move(payload)};
}

Result<CreatedNewSession, SessionError> RatchetKeyContext::create_new_session(
    const DestinationId& local, const DestinationId& remote, const crypto::StaticPublicKey& remote_key,
    std::span<const std::uint8_t> lease_set, std::span<const std::uint8_t> payload, Duration time_since_epoch,
    crypto::RandomFill fill) const {
  // Payload errors return before an ephemeral key is generated.
  auto blocks = build_new_session_payload(local, remote, lease_set, payload, time_since_epoch, fill);
  if (!blocks) return err(blocks.error());
  return seal_new_session(remote, remote_key, *blocks, fill);
}

Result<CreatedNewSession, SessionError> RatchetKeyContext::seal_new_session(const DestinationId& remote,
                                                                            const crypto::StaticPublicKey& remote_key,
                                                                            std::span<const std::uint8_t> payload_blocks,
                                                                            crypto::RandomFill fill) const {
  auto ephemeral = crypto::elligator2::random_key_pair(fill);
  Key32 h = outbound_hash_;
  // Mixing in the remote's public key brings the hash to the value the remote's own constructor
  // stored as its inbound hash; without this step its first decryption would fail.
  mix_hash(h, remote_key.bytes());
  mix_hash(h, ephemeral.public_key.bytes());
  Key32 ck = chaining_key_;
  auto k = mix_key(ck, ephemeral.private_key, remote_key);
  if (!k) return err(k.error());

  std::vector<std::uint8_t> message;
  message.reserve(kNewSessionOverhead + payload_blocks.size());
  // The representative travels while the hash covers the public key. With 200 bytes of blocks the
  // message is 96 + 200 = 296 bytes, or 300 once the length expected by decrypt_new_session stands
  // in front.
  message.insert(message.end(), ephemeral.representative.begin(), ephemeral.representative.end());
  std::vector<std::uint8_t> section = public_key_.to_vec();
  if (!ChaChaPoly(k->span()).encrypt_with_ad(h.span(), section)) return err(SessionError::Chacha);
  mix_hash(h, section);
  message.insert(message.end(), section.begin(), section.end());

  // Continues from the chaining key left by the first agreement, so the payload key depends on
  // both the ephemeral and the static one.
  k = mix_key(ck, static_key_, remote_key);
  if (!k) return err(k.error());
  // Reuses the buffer, which is possible because the sealed static key has already been hashed and
  // copied into the message.
  section.assign(payload_blocks.begin(), payload_blocks.end());
  if (!ChaChaPoly(k->span()).encrypt_with_ad(h.span(), section)) return err(SessionError::Chacha);
  mix_hash(h, section);
  message.insert(message.end(), section.begin(), section.end());
  // The chaining key and hash now equal those the receiver ends with. The static key is copied,
  // since the context keeps its own, whereas the ephemeral private key moves into the state of
  // this one message.
  return CreatedNewSession{NewSessionState{std::move(ck), std::move(h), remote, static_key_,
                                           std::move(ephemeral.private_key)},
                           std::move(message)};
}

}  // namespace korvalen_core::destination::session
