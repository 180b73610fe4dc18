#pragma once
// A router's SSU2 keys as its router info publishes them: options "i" (intro key) and "s"
// (static key) of its SSU2 address, in I2P base64. Nothing unless the value decodes to exactly
// 32 bytes.

#include <array>
#include <cstdint>
#include <optional>

#include "korvalen-core/primitives/router_info.hpp"

namespace korvalen_core::transport::ssu2 {

std::optional<std::array<std::uint8_t, 32>> ssu2_intro_key(const primitives::RouterInfo& info);
std::optional<std::array<std::uint8_t, 32>> ssu2_static_key(const primitives::RouterInfo& info);

}  // namespace korvalen_core::transport::ssu2
