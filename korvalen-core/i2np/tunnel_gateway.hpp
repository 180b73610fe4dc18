#pragma once
// `TunnelGateway`: a standard-form I2NP message handed to an inbound gateway, behind the
// gateway's tunnel id and a 16-bit length. The parsed payload borrows from the input.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"

namespace korvalen_core::i2np {

struct TunnelGateway {
  primitives::TunnelId tunnel_id;
  std::span<const std::uint8_t> payload;

  static std::optional<TunnelGateway> parse(std::span<const std::uint8_t> input);
  // InvalidData when the payload is longer than 65,535 bytes.
  ErrorOr<std::vector<std::uint8_t>> serialize() const;
};

}  // namespace korvalen_core::i2np
