/*
 * Converts a delivery status to and from its wire bytes, all big-endian: a 32-bit id at offset 0,
 * then 64-bit milliseconds at offset 4, which from_millis caps at what a Duration can hold.
 */
#include "korvalen-core/i2np/delivery_status.hpp"

#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::i2np {

namespace wire = primitives::wire;

std::optional<DeliveryStatus> DeliveryStatus::parse(std::span<const std::uint8_t> input) {
  if (input.size() < kSerializedLen) return std::nullopt;
  return DeliveryStatus{wire::load_be32(&input[0]), from_millis(wire::load_be64(&input[4]))};
}

std::array<std::uint8_t, DeliveryStatus::kSerializedLen> DeliveryStatus::serialize() const {
  std::array<std::uint8_t, kSerializedLen> out;
  wire::store_be32(&out[0], message_id);
  wire::store_be64(&out[4], to_millis(timestamp));
  return out;
}

}  // namespace korvalen_core::i2np
