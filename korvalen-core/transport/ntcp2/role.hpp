#pragma once
// The side a router took in the handshake that made a connection.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace korvalen_core::transport::ntcp2 {

enum class Role : std::uint8_t { Initiator, Responder };

constexpr std::string_view to_string(Role role) noexcept {
  return role == Role::Initiator ? "Initiator" : "Responder";
}

}  // namespace korvalen_core::transport::ntcp2

template <>
struct fmt::formatter<korvalen_core::transport::ntcp2::Role> : fmt::formatter<std::string_view> {
  auto format(korvalen_core::transport::ntcp2::Role role, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(korvalen_core::transport::ntcp2::to_string(role), ctx);
  }
};
