#pragma once
// The host's default IPv4 gateway, from the kernel's routing table (/proc/net/route).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvalen_cli::port_mapper::nat_pmp {

// The gateway of the first usable default route in the table's text, if any.
std::optional<std::array<std::uint8_t, 4>> default_gateway_in(std::string_view route_table);

// Reads /proc/net/route.
std::optional<std::array<std::uint8_t, 4>> default_gateway();

}  // namespace korvalen_cli::port_mapper::nat_pmp
