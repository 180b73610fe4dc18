#pragma once
// `Packet`: one streaming packet read from the wire. It borrows the bytes it
// was read from: `nacks`, `signature` and `payload` are views into them.
//
// Layout (big-endian): send stream id, receive stream id, sequence number,
// ack-through (4 bytes each), the NACK count n (1) and n NACK words, the resend
// delay (1), the flags (2), the option size m (2), m option bytes, the payload.
// Options, each only with its flag bit, in this order: delay (2), from (a
// destination, 387 or 391 bytes), mtu (2), offline signature, signature.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvalen-core/crypto/signing_public_key.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/error/streaming_error.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/flags.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/nack_list.hpp"

namespace korvalen_core::sam::protocol::streaming {

inline constexpr const char* kStreamingLogTarget = "korvalen::streaming";

// The smallest packet: no NACKs, no options, no payload.
inline constexpr std::size_t kMinPacketLen = 22;

// What `Packet::peek` reads: enough to dispatch a packet before parsing it
// whole.
struct PacketHeader {
  std::uint32_t send_stream_id = 0;
  std::uint32_t recv_stream_id = 0;
  std::uint32_t seq_nro = 0;
  Flags flags;
  bool operator==(const PacketHeader&) const = default;
};

struct Packet {
  // User-provided, so that value-initializing a Packet (as `parse` does) runs the member
  // initializers alone instead of first zeroing all of its several hundred bytes.
  Packet() {}

  std::uint32_t send_stream_id = 0;
  std::uint32_t recv_stream_id = 0;
  std::uint32_t seq_nro = 0;
  std::uint32_t ack_through = 0;
  NackList nacks;  // a view into the packet's bytes, like `payload`
  std::uint8_t resend_delay = 0;
  Flags flags;
  std::optional<std::uint16_t> delay;
  std::optional<std::uint16_t> mtu;
  std::optional<primitives::Destination> from;
  // The transient verifying key of an offline signature block.
  std::optional<crypto::SigningPublicKey> offline_signature;
  // Present and empty when the signature flag is set but no destination says
  // its length.
  std::optional<std::span<const std::uint8_t>> signature;
  std::span<const std::uint8_t> payload;

  // Nothing when `bytes` is not a valid packet. `now_seconds` (since the UNIX
  // epoch) decides whether an offline signature block has expired.
  static std::optional<Packet> parse(std::span<const std::uint8_t> bytes, std::uint64_t now_seconds);
  // The stream ids, sequence number and flags; nothing unless the bytes reach
  // past the flags.
  static std::optional<PacketHeader> peek(std::span<const std::uint8_t> bytes);

  // "flags = [SYN, SIG, FROM_INCLUDED], delay = 5" and the like; "[]" alone for
  // nothing.
  std::string to_string() const;
};

// Checks the packet's signature over a copy of `bytes` (the bytes `packet` was
// parsed from) in which the signature field is zeroed, with the offline
// signature's transient key when there is one and the `from` destination's key
// otherwise.
korvalen_core::Result<void, error::StreamingError> verify_signature(std::span<const std::uint8_t> bytes,
                                                                    const Packet& packet);

}  // namespace korvalen_core::sam::protocol::streaming

template <>
struct fmt::formatter<korvalen_core::sam::protocol::streaming::Packet> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const korvalen_core::sam::protocol::streaming::Packet& packet, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(packet.to_string(), ctx);
  }
};
