#pragma once
// Cleartext of a short (218-byte) ECIES tunnel build request record: 154 bytes of hop
// instructions. It carries no keys; a hop derives them from the record's Noise state.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/i2np/hop_role.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"

namespace korvalen_core::i2np::tunnel::build {

inline constexpr std::size_t kShortRecordLen = 218;
inline constexpr std::size_t kShortCleartextLen = 154;

struct ShortTunnelBuildRecord {
  primitives::TunnelId tunnel_id;
  primitives::TunnelId next_tunnel_id;
  primitives::RouterId next_router;
  std::uint32_t next_message_id = 0;
  HopRole role = HopRole::Participant;
  // Minutes since the UNIX epoch, as the creator wrote it.
  std::uint32_t request_time = 0;

  // Refused for a malformed cleartext, a layer encryption other than AES (type 0), or a flag
  // byte that names no role.
  static std::optional<ShortTunnelBuildRecord> parse(std::span<const std::uint8_t> cleartext);

  // The 154-byte cleartext; the bytes after the fields are filled by `fill_random`.
  template <class R>
  static std::array<std::uint8_t, kShortCleartextLen> serialize(primitives::TunnelId tunnel_id,
                                                                primitives::TunnelId next_tunnel_id,
                                                                std::span<const std::uint8_t, 32> next_router,
                                                                HopRole role, std::uint32_t request_time,
                                                                std::uint32_t request_expiration,
                                                                std::uint32_t next_message_id) {
    auto out = serialize_fields(tunnel_id, next_tunnel_id, next_router, role, request_time, request_expiration,
                                next_message_id);
    R::fill_random(std::span<std::uint8_t>(out).subspan(kFieldsLen));
    return out;
  }

  // Appends `count` filler records of 218 bytes drawn from `fill` (router code passes its
  // runtime's; the default is the operating system's secure source).
  static void random_records(std::vector<std::vector<std::uint8_t>>& records, std::size_t count,
                             crypto::RandomFill fill = nullptr);

  static constexpr std::size_t kFieldsLen = 58;
  static std::array<std::uint8_t, kShortCleartextLen> serialize_fields(
      primitives::TunnelId tunnel_id, primitives::TunnelId next_tunnel_id, std::span<const std::uint8_t, 32> next_router,
      HopRole role, std::uint32_t request_time, std::uint32_t request_expiration, std::uint32_t next_message_id);
};

}  // namespace korvalen_core::i2np::tunnel::build
