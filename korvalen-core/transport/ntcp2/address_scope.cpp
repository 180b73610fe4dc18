/*
 * Decides whether an address is global by ruling out local ranges. IPv4 addresses are checked
 * against a table of prefixes; IPv6 addresses that embed an IPv4 one are unwrapped and go through
 * the same table, and the rest are tested by their leading bytes. Whatever matches no range counts
 * as global.
 */
#include "korvalen-core/transport/ntcp2/address_scope.hpp"

#include <algorithm>

namespace korvalen_core::transport::ntcp2 {

bool is_global_v4(const std::array<std::uint8_t, 4>& o) noexcept {
  const std::uint32_t a = (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
  struct Range {
    std::uint32_t base;
    int prefix;
  };
  static constexpr Range kLocal[] = {
      {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0000200, 24},
      {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}, {0xF0000000, 4},
  };
  if (a == 0) return false;
  for (const auto& r : kLocal) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - r.prefix);
    if ((a & mask) == r.base) return false;
  }
  return true;
}

bool is_global(const korvalen_base::net::IpAddr& address) noexcept {
  const auto& b = address.bytes();
  if (address.is_v4()) return is_global_v4(address.v4_octets());
  const bool first_ten_zero = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  if (first_ten_zero && b[10] == 0xff && b[11] == 0xff) return is_global_v4({b[12], b[13], b[14], b[15]});
  if (first_ten_zero && b[10] == 0 && b[11] == 0) {
    // ::, ::1 and the deprecated IPv4-compatible form ::a.b.c.d.
    if (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1) return false;
    return is_global_v4({b[12], b[13], b[14], b[15]});
  }
  if ((b[0] & 0xfe) == 0xfc) return false;                    // fc00::/7 unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;    // fe80::/10 link local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;    // fec0::/10 site local (deprecated)
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32 documentation
  return true;
}

}  // namespace korvalen_core::transport::ntcp2
