#pragma once
// `DeliveryStatus`: the 12-byte acknowledgement payload (message id or reply token, then a
// timestamp in milliseconds).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "korvalen-core/i2np/message.hpp"

namespace korvalen_core::i2np {

struct DeliveryStatus {
  static constexpr std::size_t kSerializedLen = 12;

  std::uint32_t message_id = 0;
  Duration timestamp{0};

  // Reads the first 12 bytes; anything after them is ignored.
  static std::optional<DeliveryStatus> parse(std::span<const std::uint8_t> input);
  std::array<std::uint8_t, kSerializedLen> serialize() const;
  bool operator==(const DeliveryStatus&) const = default;
};

}  // namespace korvalen_core::i2np
