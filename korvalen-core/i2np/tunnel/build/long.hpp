#pragma once
// Cleartext of a long (528-byte) ECIES tunnel build request record: 464 bytes of hop
// instructions with the AES layer and IV keys, which stay views into the decrypted buffer.

#include <cstdint>
#include <optional>
#include <span>

#include "korvalen-core/i2np/hop_role.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"

namespace korvalen_core::i2np::tunnel::build {

inline constexpr std::size_t kLongCleartextLen = 464;

struct LongTunnelBuildRecord {
  primitives::TunnelId tunnel_id;
  primitives::TunnelId next_tunnel_id;
  primitives::RouterId next_router;
  std::uint32_t next_message_id = 0;
  HopRole role = HopRole::Participant;
  std::span<const std::uint8_t, 32> layer_key;
  std::span<const std::uint8_t, 32> iv_key;
  // Minutes since the UNIX epoch, as the creator wrote it.
  std::uint32_t request_time = 0;

  static std::optional<LongTunnelBuildRecord> parse(std::span<const std::uint8_t> cleartext);
};

}  // namespace korvalen_core::i2np::tunnel::build
