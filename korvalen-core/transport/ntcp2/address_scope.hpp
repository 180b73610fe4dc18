#pragma once
// Whether an address is global (reachable on the public internet) or local. IPv6 loopback,
// unspecified, link-local, unique-local and documentation addresses are local like their IPv4
// counterparts; an IPv4-mapped or IPv4-compatible IPv6 address is judged by its IPv4 part.

#include <array>
#include <cstdint>

#include "korvalen-base/task/net.hpp"

namespace korvalen_core::transport::ntcp2 {

bool is_global(const korvalen_base::net::IpAddr& address) noexcept;
bool is_global_v4(const std::array<std::uint8_t, 4>& octets) noexcept;

}  // namespace korvalen_core::transport::ntcp2
