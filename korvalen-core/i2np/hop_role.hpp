#pragma once
// `HopRole`: a tunnel hop's role, from the flag byte of its build record.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvalen_core::i2np {

enum class HopRole : std::uint8_t { InboundGateway, OutboundEndpoint, Participant };

// 0x80, 0x40 or 0x00 exactly; any other byte logs "unrecognized flag".
std::optional<HopRole> hop_role_from_u8(std::uint8_t flag) noexcept;
std::uint8_t hop_role_to_u8(HopRole role) noexcept;
std::string_view debug(HopRole role) noexcept;

}  // namespace korvalen_core::i2np
