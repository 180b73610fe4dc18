/*
 * Turns garlic plaintext into a list of typed blocks, and writes such lists back to bytes.
 * GarlicMessage::parse walks the type and size headers and hands each body to parse_block, which
 * picks the parser for that type. One malformed block refuses the whole message, while a type
 * without a parser is skipped and counted. In the other direction, the builder's with_ calls
 * collect blocks and a running byte count, and build first checks sizes, then writes. The two
 * directions share the flag masks and header lengths, so a layout change has to be made in both.
 */
#include "korvalen-core/i2np/garlic.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-base/log/limited.hpp"

namespace korvalen_core::i2np::garlic {

namespace {

namespace wire = primitives::wire;
constexpr const char* kTarget = "korvalen::i2np";

constexpr std::uint8_t kNextKeyPresent = 0x01;
constexpr std::uint8_t kNextKeyReverse = 0x02;
constexpr std::uint8_t kNextKeyRequestReverse = 0x04;
// The clove's flag byte also holds the delivery kind in bits 5 and 6, so this mask and the next
// must stay clear of 0x60.
constexpr std::uint8_t kCloveEncrypted = 0x80;
constexpr std::uint8_t kCloveDelay = 0x10;
constexpr std::size_t kCloveTrailerLen = 9;  // I2NP type, message id, expiration

// One block's body, already cut at its declared size. Nothing refuses the whole payload;
// a skipped block yields an engaged optional holding no block.
using BlockResult = std::optional<std::optional<GarlicMessageBlock>>;

// The reverse bit picks the variant, and the request bit is read for a forward key only. Flags
// 0x05 give a ForwardKey with its public key and reverse_requested set, from a 35-byte body: 1
// flag, 2 id, 32 key.
BlockResult parse_next_key(wire::ByteReader body) {
  const auto flags = body.u8();
  const auto key_id = body.u16();
  if (!flags || !key_id) return std::nullopt;
  std::optional<crypto::StaticPublicKey> key;
  if (*flags & kNextKeyPresent) {
    const auto bytes = body.take_fixed<32>();
    if (!bytes) return std::nullopt;
    key.emplace(*bytes);
  }
  if (*flags & kNextKeyReverse) return GarlicMessageBlock{block::NextKey{ReverseKey{*key_id, key}}};
  return GarlicMessageBlock{block::NextKey{ForwardKey{*key_id, key, (*flags & kNextKeyRequestReverse) != 0}}};
}

BlockResult parse_ack(std::span<const std::uint8_t> body) {
  // Each entry is two 16-bit numbers, so this check keeps the loop's four-byte reads inside the
  // body. Eight bytes give two entries; an empty body gives an empty list.
  if (body.size() % 4 != 0) return std::nullopt;
  block::Ack ack;
  ack.acks.reserve(body.size() / 4);
  for (std::size_t i = 0; i < body.size(); i += 4) {
    ack.acks.emplace_back(wire::load_be16(&body[i]), wire::load_be16(&body[i + 2]));
  }
  return GarlicMessageBlock{std::move(ack)};
}

// Reads the fields in the order build writes them; a body that ends before the header is complete
// refuses the whole message. Whatever follows the header becomes the message body, without a
// length of its own.
BlockResult parse_clove(wire::ByteReader body) {
  const auto flag = body.u8();
  if (!flag) return std::nullopt;
  // An encrypted or delayed clove refuses the entire message, including blocks already parsed, not
  // just this clove.
  if (*flag & kCloveEncrypted) {
    KLOG_WARN_LIMITED(kTarget, "encrypted garlic messages not supported");
    return std::nullopt;
  }
  if (*flag & kCloveDelay) {
    KLOG_WARN_LIMITED(kTarget, "delay not supproted");
    return std::nullopt;
  }
  DeliveryInstructions instructions;
  // The mask leaves 0 to 3, and each of those is a DeliveryKind, so the cast cannot yield an
  // unnamed value. For example, 0x60 >> 5 is 3, Tunnel.
  instructions.kind = static_cast<DeliveryKind>((*flag >> 5) & 0x03);
  if (instructions.kind != DeliveryKind::Local) {
    const auto hash = body.take(32);
    if (!hash) return std::nullopt;
    instructions.hash = *hash;
  }
  if (instructions.kind == DeliveryKind::Tunnel) {
    const auto tunnel_id = body.u32();
    if (!tunnel_id) return std::nullopt;
    instructions.tunnel_id = primitives::TunnelId(*tunnel_id);
  }
  const auto type_byte = body.u8();
  const auto message_id = body.u32();
  const auto expiration = body.u32();
  if (!type_byte || !message_id || !expiration) return std::nullopt;
  // An unknown I2NP type inside a clove refuses the message, unlike an unknown block type, which
  // is only skipped.
  const auto type = message_type_from_u8(*type_byte);
  if (!type) return std::nullopt;
  return GarlicMessageBlock{block::GarlicClove{*type, primitives::MessageId(*message_id),
                                               std::chrono::seconds(*expiration), instructions, body.rest()}};
}

BlockResult parse_block(std::uint8_t type, std::span<const std::uint8_t> body) {
  wire::ByteReader reader(body);
  switch (type) {
    // Bytes after the four-byte timestamp are ignored, as the body is already cut from the stream
    // and the next block starts at its declared end.
    case 0: {
      const auto timestamp = reader.u32();
      if (!timestamp) return std::nullopt;
      return GarlicMessageBlock{block::DateTime{*timestamp}};
    }
    case 7: return parse_next_key(reader);
    case 8: return parse_ack(body);
    case 9:
      // One byte must be there, but its value is not looked at.
      if (body.empty()) return std::nullopt;
      return GarlicMessageBlock{block::AckRequest{}};
    case 11: return parse_clove(reader);
    case 254: return GarlicMessageBlock{block::Padding{body}};
    default:
      // Skipped; told once per message by the caller, which counts them.
      return std::optional<GarlicMessageBlock>{};
  }
}

// Inverse of the shift in parse_clove: Tunnel, 3, becomes 0x60. The encrypted and delay bits stay
// clear, so parse_clove accepts the result.
std::uint8_t delivery_flag(DeliveryKind kind) noexcept { return static_cast<std::uint8_t>(kind) << 5; }

}  // namespace

// Also accepts 4, 5 and 6, which parse_block skips, so that the warning about skipped blocks can
// name them.
std::optional<GarlicMessageBlockType> garlic_block_type_from_u8(std::uint8_t type) noexcept {
  switch (type) {
    case 0: case 4: case 5: case 6: case 7: case 8: case 9: case 11: case 254:
      return static_cast<GarlicMessageBlockType>(type);
    default: return std::nullopt;
  }
}

std::string_view debug(GarlicMessageBlockType type) noexcept {
  switch (type) {
    case GarlicMessageBlockType::DateTime: return "DateTime";
    case GarlicMessageBlockType::Termination: return "Termination";
    case GarlicMessageBlockType::Options: return "Options";
    case GarlicMessageBlockType::MessageNumber: return "MessageNumber";
    case GarlicMessageBlockType::NextKey: return "NextKey";
    case GarlicMessageBlockType::Ack: return "Ack";
    case GarlicMessageBlockType::AckRequest: return "AckRequest";
    case GarlicMessageBlockType::GarlicClove: return "GarlicClove";
    case GarlicMessageBlockType::Padding: return "Padding";
  }
  return "Unknown";
}

// One flag byte, plus 32 for the hash, plus 4 for the tunnel id. The clove's size field is
// computed from this, so it must match what build writes.
std::size_t DeliveryInstructions::serialized_len() const noexcept {
  switch (kind) {
    case DeliveryKind::Local: return 1;
    case DeliveryKind::Destination:
    case DeliveryKind::Router: return 33;
    case DeliveryKind::Tunnel: return 37;
  }
  return 1;
}

// Compares only the fields that the kind uses, and the hash by content, so a leftover hash or
// tunnel id on a local delivery makes no difference.
bool DeliveryInstructions::operator==(const DeliveryInstructions& other) const noexcept {
  if (kind != other.kind) return false;
  if (kind == DeliveryKind::Local) return true;
  if (!std::equal(hash.begin(), hash.end(), other.hash.begin(), other.hash.end())) return false;
  return kind != DeliveryKind::Tunnel || tunnel_id == other.tunnel_id;
}

OwnedGarlicDeliveryInstructions DeliveryInstructions::to_owned() const {
  OwnedGarlicDeliveryInstructions owned;
  owned.kind = kind;
  // The minimum keeps the copy inside a hash shorter than 32 bytes; the remaining bytes of the
  // owned array stay zero.
  if (kind != DeliveryKind::Local) std::copy_n(hash.begin(), std::min<std::size_t>(32, hash.size()), owned.hash.begin());
  if (kind == DeliveryKind::Tunnel) owned.tunnel_id = tunnel_id;
  return owned;
}

// The result's hash points into this object, which must therefore outlive it. Local delivery
// returns an empty hash instead of the 32 stored bytes.
DeliveryInstructions OwnedGarlicDeliveryInstructions::borrow() const {
  if (kind == DeliveryKind::Local) return DeliveryInstructions::local();
  return DeliveryInstructions{kind, hash, kind == DeliveryKind::Tunnel ? tunnel_id : primitives::TunnelId()};
}

// Written by hand because std::span has no equality operator; bodies are equal when their bytes
// are, wherever they are stored.
bool block::GarlicClove::operator==(const GarlicClove& other) const noexcept {
  return message_type == other.message_type && message_id == other.message_id && expiration == other.expiration &&
         delivery_instructions == other.delivery_instructions &&
         std::equal(message_body.begin(), message_body.end(), other.message_body.begin(), other.message_body.end());
}

std::optional<GarlicMessage> GarlicMessage::parse(std::span<const std::uint8_t> plaintext) {
  if (plaintext.empty()) return std::nullopt;
  wire::ByteReader reader(plaintext);
  GarlicMessage message;
  // One sender can pack thousands of blocks of a type we skip into a message: they are told once
  // per message, with the first one's type and their count.
  std::size_t unsupported = 0;
  std::uint8_t first_unsupported = 0;
  const auto tell_unsupported = [&] {
    if (unsupported == 0) return;
    const auto known = garlic_block_type_from_u8(first_unsupported);
    KLOG_WARN_LIMITED(kTarget, "unsupported garlic message block",
                      KV("message_type", static_cast<unsigned>(first_unsupported)),
                      KV("parsed_message_type", known ? fmt::format("Some({})", debug(*known)) : std::string("None")),
                      KV("num_blocks", unsupported));
  };
  while (!reader.empty()) {
    const auto type = reader.u8();
    const auto size = reader.u16();
    // A truncated header or a size beyond the remaining input leaves this empty, and the message
    // is refused below. The bytes 00 00 04 and four more make one DateTime block and move the
    // reader on by seven.
    const auto body = (type && size) ? reader.take(*size) : std::nullopt;
    auto parsed = body ? parse_block(*type, *body) : std::nullopt;
    if (!parsed) {
      // Skipped blocks are reported on this exit too, since the call after the loop is not
      // reached.
      tell_unsupported();
      return std::nullopt;
    }
    // The outer optional says the block was well formed; the inner one is empty when its type was
    // skipped. The count is tested before it goes up, so only the first skipped type is kept.
    if (*parsed) {
      message.blocks.push_back(std::move(**parsed));
    } else if (unsupported++ == 0) {
      first_unsupported = *type;
    }
  }
  tell_unsupported();
  return message;
}

std::optional<std::uint64_t> GarlicMessage::garlic_tag(std::span<const std::uint8_t> message) noexcept {
  if (message.size() < 12) return std::nullopt;
  std::uint64_t tag = 0;
  // Starts at byte 11, the most significant, so byte 4 ends up in the low eight bits: 01 02
  // followed by six zero bytes gives 0x0201.
  for (int i = 11; i >= 4; --i) tag = (tag << 8) | message[static_cast<std::size_t>(i)];
  return tag;
}

// Like the other with_ calls, this consumes the builder and returns one holding its state, so a
// caller that keeps a builder must assign the result back.
GarlicMessageBuilder GarlicMessageBuilder::with_date_time(std::uint32_t timestamp) && {
  blocks_.emplace_back(block::DateTime{timestamp});
  add_len(7);
  return std::move(*this);
}

GarlicMessageBuilder GarlicMessageBuilder::with_garlic_clove(MessageType message_type,
                                                             primitives::MessageId message_id, Duration expiration,
                                                             DeliveryInstructions delivery_instructions,
                                                             std::span<const std::uint8_t> message_body) && {
  // Three bytes of block header come before the clove header: a local clove with a 100-byte body
  // adds 3 + 1 + 9 + 100 = 113. The block keeps spans, so the hash and body must stay alive until
  // build.
  add_len(3 + delivery_instructions.serialized_len() + kCloveTrailerLen);
  add_len(message_body.size());
  blocks_.emplace_back(block::GarlicClove{message_type, message_id, expiration, delivery_instructions, message_body});
  return std::move(*this);
}

GarlicMessageBuilder GarlicMessageBuilder::with_next_key(NextKeyKind kind) && {
  // Has to be read before kind is moved into the block. The length is 3 + 1 + 2 = 6, plus 32 with
  // a key.
  const bool has_key = std::visit([](const auto& k) { return k.public_key.has_value(); }, kind);
  add_len(has_key ? 38 : 6);
  blocks_.emplace_back(block::NextKey{std::move(kind)});
  return std::move(*this);
}

GarlicMessageBuilder GarlicMessageBuilder::with_ack_request() && {
  blocks_.emplace_back(block::AckRequest{});
  add_len(4);
  return std::move(*this);
}

GarlicMessageBuilder GarlicMessageBuilder::with_ack(std::vector<std::pair<std::uint16_t, std::uint16_t>> acks) && {
  add_len(3);
  // Saturates so the multiplication cannot wrap; build refuses such a list before the total is
  // used. The size is taken before acks is moved away.
  add_len(acks.size() > SIZE_MAX / 4 ? SIZE_MAX : acks.size() * 4);
  blocks_.emplace_back(block::Ack{std::move(acks)});
  return std::move(*this);
}

ErrorOr<std::vector<std::uint8_t>> GarlicMessageBuilder::build() && {
  std::vector<std::uint8_t> out;
  // Larger sizes cannot be written, so the count never needs to be trusted beyond that.
  for (const auto& b : blocks_) {
    // This pass runs before anything is reserved or written, so the 16-bit casts below cannot cut
    // a size short. A local clove's body can be at most 65,535 - 1 - 9 = 65,525 bytes.
    if (const auto* clove = std::get_if<block::GarlicClove>(&b)) {
      if (clove->delivery_instructions.serialized_len() + kCloveTrailerLen + clove->message_body.size() > 0xffff)
        return err(Error(Error::InvalidData{}));
    } else if (const auto* ack = std::get_if<block::Ack>(&b)) {
      if (ack->acks.size() > 0xffff / 4) return err(Error(Error::InvalidData{}));
    }
  }
  // The total is only a capacity hint: a wrong count would cost a reallocation but not change the
  // output.
  out.reserve(len_);
  for (const auto& b : blocks_) {
    if (const auto* date_time = std::get_if<block::DateTime>(&b)) {
      wire::put_u8(out, 0);
      wire::put_be16(out, 4);
      wire::put_be32(out, date_time->timestamp);
    } else if (const auto* next_key = std::get_if<block::NextKey>(&b)) {
      wire::put_u8(out, 7);
      std::uint8_t flags = 0;
      std::uint16_t key_id = 0;
      const crypto::StaticPublicKey* key = nullptr;
      if (const auto* reverse = std::get_if<ReverseKey>(&next_key->kind)) {
        flags = kNextKeyReverse;
        key_id = reverse->key_id;
        key = reverse->public_key ? &*reverse->public_key : nullptr;
      } else {
        const auto& forward = std::get<ForwardKey>(next_key->kind);
        // A forward block with neither a key nor a request for one is a caller's error, not bad
        // input, so it fails as an invariant.
        if (!forward.public_key && !forward.reverse_requested)
          error::invariant_failed("state mismatch: no public key and reverse key not requested");
        flags = forward.reverse_requested ? kNextKeyRequestReverse : 0;
        key_id = forward.key_id;
        key = forward.public_key ? &*forward.public_key : nullptr;
      }
      // Set from the key itself, so the flag, the size of 35 or 3 and the bytes written agree;
      // parse_next_key relies on this bit to know whether a key follows.
      if (key) flags |= kNextKeyPresent;
      wire::put_be16(out, key ? 35 : 3);
      wire::put_u8(out, flags);
      wire::put_be16(out, key_id);
      if (key) wire::put_bytes(out, key->bytes());
    } else if (const auto* ack = std::get_if<block::Ack>(&b)) {
      wire::put_u8(out, 8);
      wire::put_be16(out, static_cast<std::uint16_t>(ack->acks.size() * 4));
      for (const auto& [tag_set, index] : ack->acks) {
        wire::put_be16(out, tag_set);
        wire::put_be16(out, index);
      }
    } else if (std::holds_alternative<block::AckRequest>(b)) {
      wire::put_u8(out, 9);
      wire::put_be16(out, 1);
      wire::put_u8(out, 0);
    } else if (const auto* clove = std::get_if<block::GarlicClove>(&b)) {
      const auto& instructions = clove->delivery_instructions;
      wire::put_u8(out, 11);
      wire::put_be16(out, static_cast<std::uint16_t>(instructions.serialized_len() + kCloveTrailerLen +
                                                     clove->message_body.size()));
      wire::put_u8(out, delivery_flag(instructions.kind));
      if (instructions.kind != DeliveryKind::Local) {
        // serialized_len counted 32 bytes whatever the span holds, so another length would make
        // the written size wrong and shift every later block.
        if (instructions.hash.size() != 32) error::invariant_failed("32-byte delivery hash");
        wire::put_bytes(out, instructions.hash);
      }
      if (instructions.kind == DeliveryKind::Tunnel) wire::put_be32(out, instructions.tunnel_id.value());
      wire::put_u8(out, message_type_to_u8(clove->message_type));
      wire::put_be32(out, clove->message_id.value());
      // Fractions of a second are dropped: 1,500 ms is written as 1.
      wire::put_be32(out, static_cast<std::uint32_t>(
                              std::chrono::duration_cast<std::chrono::seconds>(clove->expiration).count()));
      wire::put_bytes(out, clove->message_body);
    }
  }
  return out;
}

}  // namespace korvalen_core::i2np::garlic
