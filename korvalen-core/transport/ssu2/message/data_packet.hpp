#pragma once
// SSU2 Data packets: 16-byte short header (type 6), payload blocks sealed with ChaCha20-Poly1305
// (nonce = packet number, associated data = the clear header), header protection over bytes
// 0-15. The builder formats exactly what it is given: at most one message block, then an Ack
// block, then a Termination block. A payload is never shorter than 8 bytes (a Padding block
// makes up the rest), so the 24 nonce bytes of header protection always lie in the payload and
// its tag.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/error/termination_reason.hpp"
#include "korvalen-core/i2np/message_type.hpp"
#include "korvalen-core/transport/ssu2/message/block.hpp"
#include "korvalen-core/transport/ssu2/message/header.hpp"
#include "korvalen-core/transport/ssu2/message/keys.hpp"

namespace korvalen_core::crypto::chachapoly {
class ChaChaPoly;
}

namespace korvalen_core::transport::ssu2 {

inline constexpr std::size_t kMinPayloadLen = 8;
inline constexpr std::size_t kAckOnlyPacketLen = kShortHeaderLen + 8 + 16;

// What the Ack block of a packet says.
struct AckInfo {
  std::uint32_t ack_through = 0;
  std::uint8_t num_acks = 0;
  std::optional<std::vector<AckRange>> ranges;
  bool operator==(const AckInfo&) const = default;
};

// The builder keeps views of the bytes and keys it is given; they must outlive `build`.
class DataMessageBuilder {
 public:
  DataMessageBuilder& with_dst_id(std::uint64_t dst_id) noexcept;
  DataMessageBuilder& with_pkt_num(std::uint32_t pkt_num) noexcept;
  // The intro key of the router that receives the packet.
  DataMessageBuilder& with_intro_key(HeaderKey intro_key) noexcept;
  DataMessageBuilder& with_keys(const DataKeys& keys) noexcept;
  // Seals with `cipher` (holding the cipher key of with_keys), its counter set to the packet
  // number, instead of a cipher made for this packet alone.
  DataMessageBuilder& with_cipher(crypto::chachapoly::ChaChaPoly& cipher) noexcept;

  // A short-header I2NP message, written as one I2NP block.
  DataMessageBuilder& with_i2np(std::span<const std::uint8_t> serialized) noexcept;
  DataMessageBuilder& with_first_fragment(i2np::MessageType type, std::uint32_t message_id, std::uint32_t expiration,
                                          std::span<const std::uint8_t> fragment) noexcept;
  DataMessageBuilder& with_follow_on_fragment(std::uint32_t message_id, std::uint8_t fragment_num, bool last,
                                              std::span<const std::uint8_t> fragment) noexcept;
  DataMessageBuilder& with_ack(std::uint32_t ack_through, std::uint8_t num_acks,
                               std::optional<std::span<const AckRange>> ranges) noexcept;
  DataMessageBuilder& with_ack(const AckInfo& info) noexcept;
  // A Termination block: valid packets received, then the reason's wire code.
  DataMessageBuilder& with_termination(error::TerminationReason reason, std::uint64_t num_valid_pkts) noexcept;

  // The finished datagram. Missing ids or keys are invariant violations.
  std::vector<std::uint8_t> build() const;
  // The same datagram written into `out` (resized to it), reusing the room `out` has.
  void build_into(std::vector<std::uint8_t>& out) const;
  // The same, sealed but with its header not yet masked: the caller applies the masks
  // (apply_header_masks, with this builder's intro key and header key) before it goes out, so
  // that it can mask several datagrams together.
  void seal_into(std::vector<std::uint8_t>& out) const;

 private:
  struct I2npPart {
    std::span<const std::uint8_t> serialized;
  };
  struct FirstFragmentPart {
    i2np::MessageType type;
    std::uint32_t message_id;
    std::uint32_t expiration;
    std::span<const std::uint8_t> fragment;
  };
  struct FollowOnPart {
    std::uint32_t message_id;
    std::uint8_t fragment_num;
    bool last;
    std::span<const std::uint8_t> fragment;
  };
  struct AckPart {
    std::uint32_t ack_through;
    std::uint8_t num_acks;
    std::span<const AckRange> ranges;
  };
  struct TerminationPart {
    error::TerminationReason reason;
    std::uint64_t num_valid_pkts;
  };

  std::size_t payload_len() const noexcept;
  void write_blocks(std::uint8_t* out) const noexcept;

  std::optional<std::uint64_t> dst_id_;
  std::optional<std::uint32_t> pkt_num_;
  const std::uint8_t* intro_key_ = nullptr;
  const DataKeys* keys_ = nullptr;
  crypto::chachapoly::ChaChaPoly* cipher_ = nullptr;
  std::variant<std::monostate, I2npPart, FirstFragmentPart, FollowOnPart> message_;
  std::optional<AckPart> ack_;
  std::optional<TerminationPart> termination_;
};

// Removes the header protection of a Data packet addressed to us and opens its payload in
// place. On success the returned span views the decrypted blocks inside `datagram`.
struct OpenedDataPacket {
  std::uint32_t pkt_num;
  std::span<std::uint8_t> payload;
};
ErrorOr<OpenedDataPacket> open_data_packet(std::span<std::uint8_t> datagram, HeaderKey local_intro_key,
                                           const DataKeys& receive_keys) noexcept;

}  // namespace korvalen_core::transport::ssu2
