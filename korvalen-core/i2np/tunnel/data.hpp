#pragma once
// Tunnel data: the 1,028-byte payload of an I2NP TunnelData message (tunnel id, IV, 1,008
// layer-encrypted bytes) and the plaintext inside it (checksum, non-zero padding, a zero byte,
// then fragments with their delivery instructions). The builder puts one fragment in each
// tunnel message; parsed values borrow from the bytes they were read from.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/primitives/parsed.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"

namespace korvalen_core::i2np::tunnel {

inline constexpr std::size_t kTunnelDataLen = 1028;
inline constexpr std::size_t kEncryptedLen = 1008;
// One message spans at most 64 tunnel messages: the fragment number has six bits.
inline constexpr std::size_t kMaxFollowOnFragments = 63;

struct EncryptedTunnelData {
  primitives::TunnelId tunnel_id;
  std::span<const std::uint8_t, 16> iv;
  std::span<const std::uint8_t, kEncryptedLen> ciphertext;

  using Frame = Result<primitives::Parsed<EncryptedTunnelData>, FrameError>;
  // Reads the first 1,028 bytes; anything after them is ignored (or returned, in frame form).
  static std::optional<EncryptedTunnelData> parse(std::span<const std::uint8_t> input);
  static Frame parse_frame(std::span<const std::uint8_t> input);
};

enum class DeliveryKind : std::uint8_t { Local = 0, Tunnel = 1, Router = 2 };

struct TunnelDeliveryInstructions {
  DeliveryKind kind = DeliveryKind::Local;
  std::uint32_t tunnel = 0;             // Tunnel only
  std::span<const std::uint8_t> hash;  // 32 bytes for Router and Tunnel, empty for Local

  static TunnelDeliveryInstructions local() { return {}; }
  static TunnelDeliveryInstructions router(std::span<const std::uint8_t, 32> hash) {
    return {DeliveryKind::Router, 0, hash};
  }
  static TunnelDeliveryInstructions to_tunnel(std::uint32_t tunnel, std::span<const std::uint8_t, 32> hash) {
    return {DeliveryKind::Tunnel, tunnel, hash};
  }
  std::string debug() const;
  bool operator==(const TunnelDeliveryInstructions& other) const noexcept;
};

struct OwnedDeliveryInstructions {
  DeliveryKind kind = DeliveryKind::Local;
  std::uint32_t tunnel = 0;
  std::array<std::uint8_t, 32> hash{};

  static OwnedDeliveryInstructions from_borrowed(const TunnelDeliveryInstructions& instructions);
  // The hash is never shown.
  std::string debug() const;
  bool operator==(const OwnedDeliveryInstructions&) const = default;
};

namespace kind {
struct Unfragmented {
  TunnelDeliveryInstructions delivery_instructions;
  bool operator==(const Unfragmented&) const = default;
};
struct FirstFragment {
  std::uint32_t message_id = 0;
  TunnelDeliveryInstructions delivery_instructions;
  bool operator==(const FirstFragment&) const = default;
};
struct MiddleFragment {
  std::uint32_t message_id = 0;
  std::uint8_t fragment_number = 0;
  bool operator==(const MiddleFragment&) const = default;
};
struct LastFragment {
  std::uint32_t message_id = 0;
  std::uint8_t fragment_number = 0;
  bool operator==(const LastFragment&) const = default;
};
}  // namespace kind

using MessageKind = std::variant<kind::Unfragmented, kind::FirstFragment, kind::MiddleFragment, kind::LastFragment>;

struct TunnelDataFragment {
  MessageKind message_kind;
  std::span<const std::uint8_t> payload;
};

struct TunnelData {
  std::vector<TunnelDataFragment> fragments;

  // The bytes after the zero byte of a decrypted message; they must end exactly where the last
  // fragment ends.
  static std::optional<TunnelData> parse(std::span<const std::uint8_t> input);
};

class TunnelDataBuilder {
 public:
  explicit TunnelDataBuilder(primitives::TunnelId next_tunnel_id) : next_tunnel_id_(next_tunnel_id) {}

  // The message is a standard-form I2NP message, borrowed until `build`.
  TunnelDataBuilder& with_local_delivery(std::span<const std::uint8_t> message);
  TunnelDataBuilder& with_router_delivery(std::span<const std::uint8_t, 32> hash, std::span<const std::uint8_t> message);
  TunnelDataBuilder& with_tunnel_delivery(std::span<const std::uint8_t, 32> hash, primitives::TunnelId tunnel_id,
                                          std::span<const std::uint8_t> message);

  // Plaintext tunnel messages of exactly 1,028 bytes each. `padding` holds only non-zero bytes.
  // InvalidData for a message that would need more than 64 tunnel messages. IVs, padding offsets
  // and the fragmented message's id come from `fill` (router code passes its runtime's; the
  // default is the operating system's secure source).
  ErrorOr<std::vector<std::vector<std::uint8_t>>> build(std::span<const std::uint8_t, kTunnelDataLen> padding,
                                                        crypto::RandomFill fill = nullptr);

  // The longest message one build can carry with the given delivery (63,744 bytes for local).
  static std::size_t max_message_len(DeliveryKind kind) noexcept;

 private:
  primitives::TunnelId next_tunnel_id_;
  std::optional<TunnelDeliveryInstructions> instructions_;
  std::span<const std::uint8_t> message_;
};

}  // namespace korvalen_core::i2np::tunnel
