/*
 * Decodes the decrypted form of a long tunnel build record from fixed big-endian offsets, giving
 * nullopt when the buffer is too short, the options don't parse or the role byte is unknown.
 */
#include "korvalen-core/i2np/tunnel/build/long.hpp"

#include "korvalen-core/primitives/mapping.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::i2np::tunnel::build {

namespace wire = primitives::wire;

std::optional<LongTunnelBuildRecord> LongTunnelBuildRecord::parse(std::span<const std::uint8_t> cleartext) {
  // The fixed fields end with the message id at 164..167, so this one check keeps the direct
  // indexing below in bounds.
  if (cleartext.size() < 168) return std::nullopt;
  if (!primitives::Mapping::parse(cleartext.subspan(168))) return std::nullopt;
  const auto role = hop_role_from_u8(cleartext[152]);
  if (!role) return std::nullopt;
  return LongTunnelBuildRecord{primitives::TunnelId(wire::load_be32(&cleartext[0])),
                               primitives::TunnelId(wire::load_be32(&cleartext[4])),
                               primitives::RouterId::from(cleartext.subspan(8, 32)),
                               wire::load_be32(&cleartext[164]),
                               *role,
                               cleartext.subspan<40, 32>(),
                               cleartext.subspan<72, 32>(),
                               wire::load_be32(&cleartext[156])};
}

}  // namespace korvalen_core::i2np::tunnel::build
