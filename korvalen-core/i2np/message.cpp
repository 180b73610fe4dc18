/*
 * Reads and writes I2NP messages in their short and standard header forms. The frame parsers check
 * lengths before touching the payload, then return the message with the input left after it, so a
 * caller can continue from there. Writing goes through MessageBuilder, which the serialize
 * functions fill from a Message. The two forms differ in what the size field counts: the short one
 * includes nine header bytes, the standard one only the payload.
 */
#include "korvalen-core/i2np/message.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::i2np {

namespace wire = primitives::wire;
using primitives::Parsed;

// A negative duration becomes 0, since a plain cast would turn it into a huge time.
std::uint64_t to_millis(Duration d) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Duration from_millis(std::uint64_t ms) noexcept {
  // Far-off times from the wire saturate instead of overflowing the nanosecond count.
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max() / 1'000'000);
  // The cap also keeps the cast to a signed 64-bit count from going negative.
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms < kMaxMs ? ms : kMaxMs));
}

Message::Frame Message::parse_frame_short(std::span<const std::uint8_t> input) {
  return parse_frame_short(input, std::vector<std::uint8_t>());
}

// Storage is written only after every check has passed, so on an error the caller's buffer is
// unchanged and can be used again.
Message::Frame Message::parse_frame_short(std::span<const std::uint8_t> input, std::vector<std::uint8_t>&& storage) {
  if (input.size() < kShortHeaderLen) return err(FrameError::Incomplete);
  const std::size_t size = wire::load_be16(&input[0]);
  // The size counts type, id and expiration, 1 + 4 + 4 bytes, besides the payload, so 9 or less
  // means no payload. A size of 12 means 3 payload bytes and a frame of 14 bytes in all.
  if (size <= 9) return err(FrameError::Invalid);
  const std::size_t payload_len = size - 9;
  // Subtracting from the input length cannot wrap, because the header check came first. The type
  // is looked at only later, so a short input with an unknown type reports Incomplete.
  if (input.size() - kShortHeaderLen < payload_len) return err(FrameError::Incomplete);
  const auto type = message_type_from_u8(input[2]);
  if (!type) return err(FrameError::Invalid);
  const auto payload = input.subspan(kShortHeaderLen, payload_len);
  storage.assign(payload.begin(), payload.end());
  return Parsed<Message>{Message{*type, wire::load_be32(&input[3]), std::chrono::seconds(wire::load_be32(&input[7])),
                                 std::move(storage)},
                         input.subspan(kShortHeaderLen + payload_len)};
}

Message::Frame Message::parse_frame_standard(std::span<const std::uint8_t> input) {
  if (input.size() < kStandardHeaderLen) return err(FrameError::Incomplete);
  const std::size_t size = wire::load_be16(&input[13]);
  if (input.size() - kStandardHeaderLen < size) return err(FrameError::Incomplete);
  if (size == 0) return err(FrameError::Invalid);
  const auto type = message_type_from_u8(input[0]);
  if (!type) return err(FrameError::Invalid);
  // The checksum byte is not compared: peers are known to get it wrong.
  const auto payload = input.subspan(kStandardHeaderLen, size);
  return Parsed<Message>{Message{*type, wire::load_be32(&input[1]), from_millis(wire::load_be64(&input[5])),
                                 std::vector<std::uint8_t>(payload.begin(), payload.end())},
                         input.subspan(kStandardHeaderLen + size)};
}

// Drops both the reason for a failure and the bytes after the message; callers that need either
// use parse_frame_short.
std::optional<Message> Message::parse_short(std::span<const std::uint8_t> input) {
  auto frame = parse_frame_short(input);
  if (!frame) return std::nullopt;
  return std::move(frame->value);
}

std::optional<Message> Message::parse_standard(std::span<const std::uint8_t> input) {
  auto frame = parse_frame_standard(input);
  if (!frame) return std::nullopt;
  return std::move(frame->value);
}

namespace {

// `message` in the header form that `builder` was made for.
ErrorOr<std::vector<std::uint8_t>> serialize_with(MessageBuilder builder, const Message& message) {
  return builder.with_message_type(message.message_type)
      .with_message_id(message.message_id)
      .with_expiration(message.expiration)
      .with_payload(message.payload)
      .build();
}

}  // namespace

ErrorOr<std::vector<std::uint8_t>> Message::serialize_short(Message message) {
  return serialize_with(MessageBuilder::short_form(), message);
}

ErrorOr<std::vector<std::uint8_t>> Message::serialize_standard(Message message) {
  return serialize_with(MessageBuilder::standard(), message);
}

std::string Message::debug() const {
  return fmt::format("Message {{ message_type: {}, message_id: {}, expiration: {}ms }}", i2np::debug(message_type),
                     message_id, to_millis(expiration));
}

ErrorOr<std::vector<std::uint8_t>> MessageBuilder::build() const {
  // The payload needs its own flag because an empty span is also a legitimate payload and cannot
  // stand for "not set".
  if (!has_payload_ || !type_ || !id_ || !expiration_) error::invariant_failed("to exist");
  const std::size_t len = payload_.size();
  std::vector<std::uint8_t> out;
  if (standard_) {
    if (len > kMaxStandardPayloadLen) return err(Error(Error::InvalidData{}));
    out.resize(kStandardHeaderLen + len);
    out[0] = message_type_to_u8(*type_);
    wire::store_be32(&out[1], *id_);
    wire::store_be64(&out[5], to_millis(*expiration_));
    wire::store_be16(&out[13], static_cast<std::uint16_t>(len));
    // The checksum is the first byte of the payload's SHA-256 hash.
    out[15] = crypto::sha256(payload_)[0];
    std::copy(payload_.begin(), payload_.end(), out.begin() + kStandardHeaderLen);
  } else {
    if (len > kMaxShortPayloadLen) return err(Error(Error::InvalidData{}));
    out.resize(kShortHeaderLen + len);
    // Adds the nine bytes that parse_frame_short subtracts. The longest allowed payload, 65,526
    // bytes, gives exactly 65,535.
    wire::store_be16(&out[0], static_cast<std::uint16_t>(len + 9));
    out[2] = message_type_to_u8(*type_);
    wire::store_be32(&out[3], *id_);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*expiration_).count();
    wire::store_be32(&out[7], static_cast<std::uint32_t>(seconds));
    std::copy(payload_.begin(), payload_.end(), out.begin() + kShortHeaderLen);
  }
  return out;
}

}  // namespace korvalen_core::i2np
