#pragma once
// `Message`: one I2NP message with its two header forms. The short form (16-bit size, type,
// id, 32-bit expiration in seconds) travels inside transport frames; the standard form (type,
// id, 64-bit expiration in milliseconds, size, checksum byte) travels inside tunnels.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/i2np/message_type.hpp"
#include "korvalen-core/primitives/parsed.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::i2np {

using korvalen_base::task::Duration;

// Why a frame parser stopped: the input ends early, or what it holds can never be a message.
enum class FrameError : std::uint8_t { Incomplete, Invalid };

inline constexpr std::size_t kShortHeaderLen = 11;
inline constexpr std::size_t kStandardHeaderLen = 16;
inline constexpr std::size_t kMaxShortPayloadLen = 0xffff - 9;
inline constexpr std::size_t kMaxStandardPayloadLen = 0xffff;

struct Message {
  MessageType message_type = MessageType::Data;
  std::uint32_t message_id = 0;
  Duration expiration{0};  // since the UNIX epoch
  std::vector<std::uint8_t> payload;

  using Frame = Result<primitives::Parsed<Message>, FrameError>;

  static Frame parse_frame_short(std::span<const std::uint8_t> input);
  // The same with the payload copied into `storage`, whose room is used when it is enough (a
  // transport's recycled buffer).
  static Frame parse_frame_short(std::span<const std::uint8_t> input, std::vector<std::uint8_t>&& storage);
  static Frame parse_frame_standard(std::span<const std::uint8_t> input);
  static std::optional<Message> parse_short(std::span<const std::uint8_t> input);
  static std::optional<Message> parse_standard(std::span<const std::uint8_t> input);

  // InvalidData when the payload does not fit the form's 16-bit size field.
  static ErrorOr<std::vector<std::uint8_t>> serialize_short(Message message);
  static ErrorOr<std::vector<std::uint8_t>> serialize_standard(Message message);

  // Message { message_type, message_id, expiration }; the payload is never printed.
  std::string debug() const;
  bool operator==(const Message&) const = default;
};

class MessageBuilder {
 public:
  static MessageBuilder short_form() { return MessageBuilder(false); }
  static MessageBuilder standard() { return MessageBuilder(true); }

  MessageBuilder& with_message_type(MessageType type) {
    type_ = type;
    return *this;
  }
  MessageBuilder& with_message_id(std::uint32_t id) {
    id_ = id;
    return *this;
  }
  MessageBuilder& with_expiration(Duration expiration) {
    expiration_ = expiration;
    return *this;
  }
  MessageBuilder& with_payload(std::span<const std::uint8_t> payload) {
    payload_ = payload;
    has_payload_ = true;
    return *this;
  }

  // The message bytes, allocated once; every field must be set. InvalidData when the payload
  // is longer than the size field can state.
  ErrorOr<std::vector<std::uint8_t>> build() const;

 private:
  explicit MessageBuilder(bool standard) : standard_(standard) {}

  bool standard_;
  std::optional<MessageType> type_;
  std::optional<std::uint32_t> id_;
  std::optional<Duration> expiration_;
  std::span<const std::uint8_t> payload_;
  bool has_payload_ = false;
};

// Milliseconds since the epoch of a duration, and back.
std::uint64_t to_millis(Duration d) noexcept;
Duration from_millis(std::uint64_t ms) noexcept;

}  // namespace korvalen_core::i2np
