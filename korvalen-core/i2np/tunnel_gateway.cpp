/*
 * Reads and writes a 6-byte header, a big-endian 32-bit tunnel id and a 16-bit length, with that
 * many payload bytes behind it.
 */
#include "korvalen-core/i2np/tunnel_gateway.hpp"

#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::i2np {

namespace wire = primitives::wire;

std::optional<TunnelGateway> TunnelGateway::parse(std::span<const std::uint8_t> input) {
  if (input.size() < 6) return std::nullopt;
  const std::size_t len = wire::load_be16(&input[4]);
  // The subtraction cannot wrap, as at least 6 bytes are present. Bytes past the declared length
  // are ignored.
  if (input.size() - 6 < len) return std::nullopt;
  return TunnelGateway{primitives::TunnelId(wire::load_be32(&input[0])), input.subspan(6, len)};
}

ErrorOr<std::vector<std::uint8_t>> TunnelGateway::serialize() const {
  if (payload.size() > 0xffff) return err(Error(Error::InvalidData{}));
  std::vector<std::uint8_t> out(6 + payload.size());
  wire::store_be32(&out[0], tunnel_id.value());
  wire::store_be16(&out[4], static_cast<std::uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + 6);
  return out;
}

}  // namespace korvalen_core::i2np
