/*
 * Turns the body of a client frame into a typed I2cpMessage. I2cpMessage::parse picks a helper by
 * message type, and the helper reads the body front to back, each nested parser handing on the
 * unread bytes as its rest. Sizes are checked before each fixed-width load, and a failed check
 * ends the parse with nullopt. Some refusals also log a warning through the limiter in Env, and no
 * state survives a call.
 */
#include <utility>

#include "korvalen-core/i2cp/message/message.hpp"
#include "korvalen-core/i2cp/payload/payload.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::i2cp {

namespace {

using Bytes = std::span<const std::uint8_t>;
using Level = korvalen_base::log::Level;
using primitives::wire::load_be16;
using primitives::wire::load_be32;
using primitives::wire::load_be64;

constexpr std::size_t kSignatureLen = 64;
constexpr std::uint16_t kX25519 = 4;
constexpr std::size_t kX25519KeyLen = 32;

// Reads destination, options, an 8-byte date and a signature. The key that checks the signature
// comes from the destination in the same body, so success shows that the sender holds that
// destination's signing key.
std::optional<I2cpMessage> parse_create_session(Bytes body, const I2cpMessage::Env& env) {
  auto destination = primitives::Destination::parse(body);
  if (!destination) return std::nullopt;
  auto options = primitives::Mapping::parse(destination->rest);
  if (!options) return std::nullopt;
  const auto rest = options->rest;
  if (rest.size() < 8) return std::nullopt;
  const std::uint64_t date = load_be64(rest.data());
  // The check above guarantees at least 8 bytes, so this subtraction cannot wrap.
  if (rest.size() - 8 < kSignatureLen) return std::nullopt;
  // The signature is the body's last 64 bytes, over everything before them: bytes after the
  // signature, or a key with shorter signatures, never verify.
  const auto signed_bytes = body.first(body.size() - kSignatureLen);
  const auto signature = body.last(kSignatureLen);
  if (auto verified = destination->value.verifying_key().verify(signed_bytes, signature); !verified.ok()) {
    KORVALEN_I2CP_WARN(env.log, kMessageTarget, "failed to verify `CreateSession` signature",
                       KV("error", verified.error().debug()));
    return std::nullopt;
  }
  // The fields are moved out only now, because verification still needed the destination's key.
  return I2cpMessage{I2cpMessage::CreateSession{std::move(destination->value), std::move(options->value), date}};
}

// Reads session id, kind byte, lease set, key count and then that many private keys, each with a
// 4-byte kind and length header. One bad key refuses the whole message.
std::optional<I2cpMessage> parse_create_lease_set2(Bytes body, const I2cpMessage::Env& env) {
  if (body.size() < 3) return std::nullopt;
  const auto session_id = I2cpSessionId::from_wire(load_be16(body.data()));
  const std::uint8_t kind = body[2];
  // Only kind 3 goes on. Each refusal has its own text, and since the limiter keys on the text, a
  // flood of one kind does not hold back the lines of another.
  switch (kind) {
    case 3:
      break;
    case 1:
      KORVALEN_I2CP_WARN(env.log, kMessageTarget, "leasesets not supported");
      return std::nullopt;
    case 5:
      KORVALEN_I2CP_WARN(env.log, kMessageTarget, "encrypted leasesets not supported");
      return std::nullopt;
    case 7:
      KORVALEN_I2CP_WARN(env.log, kMessageTarget, "meta leasesets not supported");
      return std::nullopt;
    default:
      KORVALEN_I2CP_WARN(env.log, kMessageTarget, "invalid leaseset kind", KV("kind", kind));
      return std::nullopt;
  }
  const auto after_kind = body.subspan(3);
  auto lease_set = primitives::LeaseSet2::parse(after_kind, env.now_seconds);
  if (!lease_set) return std::nullopt;
  // The parser does not report how much it consumed, so the length is the difference of the two
  // views: 500 bytes after the kind with 37 left over means a lease set of 463. Those 37 would be
  // the count byte and one 36-byte key entry.
  const auto lease_set_len = after_kind.size() - lease_set->rest.size();
  auto rest = lease_set->rest;
  if (rest.empty()) return std::nullopt;
  const std::uint8_t num_keys = rest[0];
  rest = rest.subspan(1);
  if (num_keys == 0) {
    KORVALEN_I2CP_WARN(env.log, kMessageTarget, "no encryption keys");
    return std::nullopt;
  }
  std::vector<crypto::StaticPrivateKey> keys;
  keys.reserve(num_keys);
  for (std::uint8_t i = 0; i < num_keys; ++i) {
    if (rest.size() < 4) return std::nullopt;
    const std::uint16_t key_kind = load_be16(rest.data());
    const std::uint16_t key_len = load_be16(rest.data() + 2);
    rest = rest.subspan(4);
    // Tested before the kind, so a truncated key is refused without a log line. Together with the
    // length test below it guarantees the 32 bytes that first() takes.
    if (rest.size() < key_len) return std::nullopt;
    if (key_kind != kX25519 || key_len != kX25519KeyLen) {
      KORVALEN_I2CP_WARN(env.log, kMessageTarget, "unsupported key kind", KV("key_kind", key_kind));
      return std::nullopt;
    }
    keys.emplace_back(rest.first<kX25519KeyLen>());
    rest = rest.subspan(kX25519KeyLen);
  }
  // The lease set is copied exactly as received, not rebuilt from the parsed value.
  I2cpMessage::CreateLeaseSet2 message{
      session_id,
      std::vector<std::uint8_t>(after_kind.begin(), after_kind.begin() + static_cast<std::ptrdiff_t>(lease_set_len)),
      lease_set->value.header.destination.id(),
      std::move(lease_set->value.public_keys),
      std::move(keys)};
  return I2cpMessage{std::move(message)};
}

std::optional<I2cpMessage> parse_get_date(Bytes body) {
  auto version = primitives::Str::parse_frame(body);
  if (!version) return std::nullopt;
  // The options are optional for clients: none reads as an empty mapping.
  if (version->rest.empty()) return I2cpMessage{I2cpMessage::GetDate{std::move(version->value), {}}};
  // Once anything follows the version it must parse as a mapping, or the message is refused.
  auto options = primitives::Mapping::parse(version->rest);
  if (!options) return std::nullopt;
  return I2cpMessage{I2cpMessage::GetDate{std::move(version->value), std::move(options->value)}};
}

std::optional<I2cpMessage> parse_host_lookup(Bytes body, const I2cpMessage::Env& env) {
  // Session id 2, request id 4, timeout in milliseconds 4 and kind 1 make 11 bytes; what follows
  // depends on the kind.
  if (body.size() < 11) return std::nullopt;
  I2cpMessage::HostLookup lookup{I2cpSessionId::from_wire(load_be16(body.data())), load_be32(body.data() + 2),
                                 std::chrono::milliseconds(load_be32(body.data() + 6)), {}};
  const std::uint8_t kind = body[10];
  const auto rest = body.subspan(11);
  // Kind 0 takes a 32-byte hash and ignores further bytes; kind 1 takes a host name as a string
  // frame.
  if (kind == 0) {
    if (rest.size() < 32) return std::nullopt;
    RequestKind::Hash hash{};
    std::copy_n(rest.begin(), 32, hash.hash.begin());
    lookup.kind = RequestKind{hash};
  } else if (kind == 1) {
    auto name = primitives::Str::parse_frame(rest);
    if (!name) return std::nullopt;
    lookup.kind = RequestKind{RequestKind::HostName{std::move(name->value)}};
  } else {
    KORVALEN_I2CP_WARN(env.log, kMessageTarget, "invalid host lookup kind", KV("kind", kind));
    return std::nullopt;
  }
  return I2cpMessage{std::move(lookup)};
}

std::optional<I2cpMessage> parse_send_message_expires(Bytes body, const I2cpMessage::Env& env) {
  if (body.size() < 2) return std::nullopt;
  const std::uint16_t raw_session_id = load_be16(body.data());
  auto destination = primitives::Destination::parse(body.subspan(2));
  if (!destination) return std::nullopt;
  auto rest = destination->rest;
  if (rest.size() < 4) return std::nullopt;
  const std::uint32_t size = load_be32(rest.data());
  rest = rest.subspan(4);
  // The size is the client's claim, so it is compared with what is left before first() and
  // subspan() rely on it. A size of 0 passes here, and peek_protocol then decides on the empty
  // payload.
  if (rest.size() < size) return std::nullopt;
  const auto payload = rest.first(size);
  rest = rest.subspan(size);
  // The tail holds a 4-byte nonce at offset 0, 2 bytes of flags at 4 and a 6-byte expiration at 6.
  if (rest.size() < 12) return std::nullopt;
  // Only the ports and protocol are taken from the payload's header; the payload itself is stored
  // unchanged.
  const auto header = payload::I2cpPayload::peek_protocol(payload);
  if (!header) {
    KORVALEN_I2CP_WARN(env.log, kMessageTarget, "invalid i2cp payload", KV("session_id", raw_session_id));
    return std::nullopt;
  }
  // Joins a 48-bit millisecond value from its upper 16 and lower 32 bits: an upper part of 1 and a
  // lower part of 5 give 4294967301. The cast must come before the shift, since shifting a 32-bit
  // int by 32 is undefined.
  const std::uint64_t expiration_ms = (static_cast<std::uint64_t>(load_be16(rest.data() + 6)) << 32) |
                                      load_be32(rest.data() + 8);
  I2cpMessage::SendMessageExpires message{
      I2cpSessionId::from_wire(raw_session_id),
      std::move(destination->value),
      std::vector<std::uint8_t>(payload.begin(), payload.end()),
      load_be32(rest.data()),
      load_be16(rest.data() + 4),
      std::chrono::seconds(expiration_ms / 1000) + std::chrono::milliseconds(expiration_ms % 1000),
      header->src_port,
      header->dst_port,
      header->protocol};
  return I2cpMessage{std::move(message)};
}

std::optional<I2cpMessage> parse_set_date(Bytes body) {
  if (body.size() < 8) return std::nullopt;
  const std::uint64_t date = load_be64(body.data());
  auto version = primitives::Str::parse_frame(body.subspan(8));
  if (!version) return std::nullopt;
  return I2cpMessage{I2cpMessage::SetDate{date, std::move(version->value)}};
}

}  // namespace

// DestroySession needs just its 2-byte session id, and GetBandwidthLimits accepts whatever body it
// gets. Types without a case, including those the router itself sends such as MessagePayload, are
// logged by name and refused.
std::optional<I2cpMessage> I2cpMessage::parse(I2cpMessageType type, std::span<const std::uint8_t> body,
                                              const Env& env) {
  switch (type) {
    case I2cpMessageType::CreateSession:
      return parse_create_session(body, env);
    case I2cpMessageType::CreateLeaseSet2:
      return parse_create_lease_set2(body, env);
    case I2cpMessageType::DestroySession:
      if (body.size() < 2) return std::nullopt;
      return I2cpMessage{DestroySession{I2cpSessionId::from_wire(load_be16(body.data()))}};
    case I2cpMessageType::GetBandwidthLimits:
      return I2cpMessage{GetBandwidthLimits{}};
    case I2cpMessageType::GetDate:
      return parse_get_date(body);
    case I2cpMessageType::HostLookup:
      return parse_host_lookup(body, env);
    case I2cpMessageType::SendMessageExpires:
      return parse_send_message_expires(body, env);
    case I2cpMessageType::SetDate:
      return parse_set_date(body);
    default:
      KORVALEN_I2CP_WARN(env.log, kMessageTarget, "parser not implemented", KV("msg_type", name(type)));
      return std::nullopt;
  }
}

}  // namespace korvalen_core::i2cp
