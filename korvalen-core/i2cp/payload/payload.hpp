#pragma once
// The I2CP payload: the application data that travels between destinations, as one gzip member
// whose header also carries the ports and the protocol of the data. FLG is 0, so the header has
// no checksum of its own and the time stamp and OS bytes are free to carry them:
//
//   0  1f 8b 08 00     ID1, ID2, CM (deflate), FLG
//   4  source port      (MTIME, first half, big-endian)
//   6  destination port (MTIME, second half, big-endian)
//   8  00               XFL
//   9  protocol number  (OS)
//  10  deflate data, CRC-32, size
//
// Both directions use the runtime's gzip. What a remote's payload inflates to is capped by the
// caller (a payload of a few KiB of deflate data could otherwise grow to megabytes). Nothing here
// logs but `protocol::from_u8`, whose line for an unknown number goes through the rate limit of
// the caller's `LimitScope`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvalen-core/protocol/protocol.hpp"

namespace korvalen_core::i2cp::payload {

using protocol::Protocol;

// Header bytes up to and including the protocol number.
inline constexpr std::size_t kHeaderLen = 10;

// The ports and the protocol read from a payload's header.
struct PayloadHeader {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  Protocol protocol = Protocol::Streaming;
  bool operator==(const PayloadHeader&) const = default;
};

struct I2cpPayload {
  std::vector<std::uint8_t> payload;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  Protocol protocol = Protocol::Streaming;

  // A received payload; nothing when the header is not one of ours, the gzip member is not valid
  // (header, deflate data, CRC-32 or size) or it inflates to more than `max_len` bytes.
  template <class R>
  static std::optional<I2cpPayload> decompress(std::span<const std::uint8_t> bytes, std::size_t max_len) {
    auto header = peek_protocol(bytes);
    if (!header) return std::nullopt;
    auto inflated = R::gzip_decompress(bytes, max_len);
    if (!inflated) return std::nullopt;
    return I2cpPayload{std::move(*inflated), header->src_port, header->dst_port, header->protocol};
  }

  // The header alone, without inflating anything; nothing when the bytes are too short for a
  // header or byte 9 is no protocol number.
  static std::optional<PayloadHeader> peek_protocol(std::span<const std::uint8_t> bytes);
};

// Writes the ports and the protocol over a gzip member's MTIME and OS bytes, and XFL as 0.
// The member must hold at least a header.
void stamp_header(std::span<std::uint8_t> member, std::uint16_t src_port, std::uint16_t dst_port, Protocol protocol);

// A payload to send. `data` is borrowed and must outlive the builder.
struct I2cpPayloadBuilder {
  std::span<const std::uint8_t> data;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  Protocol protocol = Protocol::Streaming;

  // The payload bytes; nothing when compression fails.
  template <class R>
  std::optional<std::vector<std::uint8_t>> build() const {
    auto member = R::gzip_compress(data);
    if (!member || member->size() < kHeaderLen) return std::nullopt;
    stamp_header(*member, src_port, dst_port, protocol);
    return member;
  }
};

}  // namespace korvalen_core::i2cp::payload
