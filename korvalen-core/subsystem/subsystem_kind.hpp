#pragma once
// Which subsystem registers with the transport manager builder. Only logged: the subsystem
// handle addresses subsystems by registration position, not by kind.

#include <cstdint>
#include <string_view>

namespace korvalen_core::subsystem {

enum class SubsystemKind : std::uint8_t { NetDb, Tunnel };

constexpr std::string_view to_string(SubsystemKind kind) noexcept {
  return kind == SubsystemKind::NetDb ? "NetDb" : "Tunnel";
}

}  // namespace korvalen_core::subsystem
