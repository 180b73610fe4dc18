#pragma once
// The plaintext of ECIES garlic messages: a sequence of blocks (type, 16-bit size, body). The
// parser cuts every block at its declared size and borrows every slice from the plaintext,
// which must outlive the `GarlicMessage`; the builder writes blocks in the order they were added.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/i2np/message_type.hpp"
#include "korvalen-core/primitives/message_id.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"

namespace korvalen_core::i2np::garlic {

enum class GarlicMessageBlockType : std::uint8_t {
  DateTime = 0,
  Termination = 4,
  Options = 5,
  MessageNumber = 6,
  NextKey = 7,
  Ack = 8,
  AckRequest = 9,
  GarlicClove = 11,
  Padding = 254,
};
std::optional<GarlicMessageBlockType> garlic_block_type_from_u8(std::uint8_t type) noexcept;
std::string_view debug(GarlicMessageBlockType type) noexcept;

enum class DeliveryKind : std::uint8_t { Local = 0, Destination = 1, Router = 2, Tunnel = 3 };

struct OwnedGarlicDeliveryInstructions;

// Where a clove's message goes. `hash` is empty for local delivery, else 32 bytes borrowed from
// the plaintext or the caller; `tunnel_id` is meaningful for tunnel delivery only.
struct DeliveryInstructions {
  DeliveryKind kind = DeliveryKind::Local;
  std::span<const std::uint8_t> hash;
  primitives::TunnelId tunnel_id;

  static DeliveryInstructions local() { return {}; }
  static DeliveryInstructions destination(std::span<const std::uint8_t, 32> hash) {
    return {DeliveryKind::Destination, hash, {}};
  }
  static DeliveryInstructions router(std::span<const std::uint8_t, 32> hash) { return {DeliveryKind::Router, hash, {}}; }
  static DeliveryInstructions tunnel(std::span<const std::uint8_t, 32> hash, primitives::TunnelId tunnel_id) {
    return {DeliveryKind::Tunnel, hash, tunnel_id};
  }

  OwnedGarlicDeliveryInstructions to_owned() const;
  // Clove header bytes before the I2NP type: flag, hash, tunnel id.
  std::size_t serialized_len() const noexcept;
  bool operator==(const DeliveryInstructions& other) const noexcept;
};

struct OwnedGarlicDeliveryInstructions {
  DeliveryKind kind = DeliveryKind::Local;
  std::array<std::uint8_t, 32> hash{};
  primitives::TunnelId tunnel_id;

  DeliveryInstructions borrow() const;
  bool operator==(const OwnedGarlicDeliveryInstructions&) const = default;
};

struct ForwardKey {
  std::uint16_t key_id = 0;
  std::optional<crypto::StaticPublicKey> public_key;
  bool reverse_requested = false;
  bool operator==(const ForwardKey&) const = default;
};
struct ReverseKey {
  std::uint16_t key_id = 0;
  std::optional<crypto::StaticPublicKey> public_key;
  bool operator==(const ReverseKey&) const = default;
};
using NextKeyKind = std::variant<ForwardKey, ReverseKey>;

namespace block {
struct DateTime {
  std::uint32_t timestamp = 0;
  bool operator==(const DateTime&) const = default;
};
struct Termination {
  bool operator==(const Termination&) const = default;
};
struct Options {
  bool operator==(const Options&) const = default;
};
struct MessageNumber {
  bool operator==(const MessageNumber&) const = default;
};
struct NextKey {
  NextKeyKind kind;
  bool operator==(const NextKey&) const = default;
};
struct Ack {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> acks;  // (tag-set id, tag index)
  bool operator==(const Ack&) const = default;
};
struct AckRequest {
  bool operator==(const AckRequest&) const = default;
};
struct GarlicClove {
  MessageType message_type = MessageType::Data;
  primitives::MessageId message_id;
  Duration expiration{0};  // whole seconds since the UNIX epoch
  DeliveryInstructions delivery_instructions;
  std::span<const std::uint8_t> message_body;
  bool operator==(const GarlicClove& other) const noexcept;
};
struct Padding {
  std::span<const std::uint8_t> bytes;
};
}  // namespace block

using GarlicMessageBlock = std::variant<block::DateTime, block::Termination, block::Options, block::MessageNumber,
                                        block::NextKey, block::Ack, block::AckRequest, block::GarlicClove,
                                        block::Padding>;

struct GarlicMessage {
  std::vector<GarlicMessageBlock> blocks;

  // Nothing for an empty plaintext or when any block is malformed.
  static std::optional<GarlicMessage> parse(std::span<const std::uint8_t> plaintext);
  // The session tag of an encrypted garlic message: bytes 4..12 as a little-endian u64.
  // Nothing for fewer than 12 bytes.
  static std::optional<std::uint64_t> garlic_tag(std::span<const std::uint8_t> message) noexcept;
};

class GarlicMessageBuilder {
 public:
  GarlicMessageBuilder with_date_time(std::uint32_t timestamp) &&;
  GarlicMessageBuilder with_garlic_clove(MessageType message_type, primitives::MessageId message_id,
                                           Duration expiration, DeliveryInstructions delivery_instructions,
                                           std::span<const std::uint8_t> message_body) &&;
  GarlicMessageBuilder with_next_key(NextKeyKind kind) &&;
  GarlicMessageBuilder with_ack_request() &&;
  GarlicMessageBuilder with_ack(std::vector<std::pair<std::uint16_t, std::uint16_t>> acks) &&;

  // InvalidData when a block does not fit its 16-bit size field (a clove whose header and body
  // exceed 65,535 bytes, or more than 16,383 acks).
  ErrorOr<std::vector<std::uint8_t>> build() &&;

 private:
  void add_len(std::size_t n) noexcept { len_ = len_ > SIZE_MAX - n ? SIZE_MAX : len_ + n; }

  std::vector<GarlicMessageBlock> blocks_;
  std::size_t len_ = 0;
};

}  // namespace korvalen_core::i2np::garlic
