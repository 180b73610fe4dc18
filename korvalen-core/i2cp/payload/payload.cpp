/*
 * Reads and writes the ten fixed header bytes in place: one function takes the ports and protocol
 * out of bytes 4 to 9, the other puts them there in the same big-endian layout, so what one stamps
 * the other reads back.
 */
#include "korvalen-core/i2cp/payload/payload.hpp"

namespace korvalen_core::i2cp::payload {

namespace {
constexpr std::uint8_t kId1 = 0x1f;
constexpr std::uint8_t kId2 = 0x8b;
}  // namespace

// Bytes 0 to 3 are not looked at, so a result does not prove a gzip member; `decompress` leaves
// that to the inflater.
std::optional<PayloadHeader> I2cpPayload::peek_protocol(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderLen) return std::nullopt;
  auto protocol = protocol::from_u8(bytes[9]);
  if (!protocol) return std::nullopt;
  // Port 1234 arrives as 04 d2, and 0x04 << 8 | 0xd2 gives 1234 again.
  return PayloadHeader{static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]),
                       static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]), *protocol};
}

void stamp_header(std::span<std::uint8_t> member, std::uint16_t src_port, std::uint16_t dst_port, Protocol protocol) {
  // A span that is too short or lacks the gzip magic stays untouched.
  if (member.size() < kHeaderLen || member[0] != kId1 || member[1] != kId2) return;
  member[4] = static_cast<std::uint8_t>(src_port >> 8);
  member[5] = static_cast<std::uint8_t>(src_port);
  member[6] = static_cast<std::uint8_t>(dst_port >> 8);
  member[7] = static_cast<std::uint8_t>(dst_port);
  member[8] = 0;
  member[9] = protocol::to_u8(protocol);
}

}  // namespace korvalen_core::i2cp::payload
