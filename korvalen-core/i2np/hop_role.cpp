/*
 * Maps a hop's flag byte to its role and back, and names roles for printing. The byte is matched
 * whole, not bit by bit, so 0xC0 is refused although it contains both role bits. A new role needs
 * a case in all three switches, and the first two must stay inverse.
 */
#include "korvalen-core/i2np/hop_role.hpp"

#include "korvalen-base/log/limited.hpp"

namespace korvalen_core::i2np {

std::optional<HopRole> hop_role_from_u8(std::uint8_t flag) noexcept {
  switch (flag) {
    case 0x80: return HopRole::InboundGateway;
    case 0x40: return HopRole::OutboundEndpoint;
    case 0x00: return HopRole::Participant;
    default:
      KLOG_WARN_LIMITED("korvalen::i2np", "unrecognized flag", KV("role", static_cast<unsigned>(flag)));
      return std::nullopt;
  }
}

std::uint8_t hop_role_to_u8(HopRole role) noexcept {
  switch (role) {
    case HopRole::InboundGateway: return 0x80;
    case HopRole::OutboundEndpoint: return 0x40;
    case HopRole::Participant: return 0x00;
  }
  return 0x00;
}

std::string_view debug(HopRole role) noexcept {
  switch (role) {
    case HopRole::InboundGateway: return "InboundGateway";
    case HopRole::OutboundEndpoint: return "OutboundEndpoint";
    case HopRole::Participant: return "Participant";
  }
  return "Participant";
}

}  // namespace korvalen_core::i2np
