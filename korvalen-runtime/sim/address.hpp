#pragma once
// Address classes the simulated sockets care about.

#include <array>
#include <cstdint>

#include "korvalen-base/task/net.hpp"

namespace korvalen_runtime::sim {

inline korvalen_base::net::IpAddr unspecified_like(const korvalen_base::net::IpAddr& ip) {
  return ip.is_v4() ? korvalen_base::net::IpAddr::unspecified_v4() : korvalen_base::net::IpAddr::v6({});
}
inline korvalen_base::net::IpAddr loopback_like(const korvalen_base::net::IpAddr& ip) {
  if (ip.is_v4()) return korvalen_base::net::IpAddr::loopback_v4();
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return korvalen_base::net::IpAddr::v6(one);
}
inline bool is_unspecified(const korvalen_base::net::IpAddr& ip) { return ip == unspecified_like(ip); }
inline bool is_loopback(const korvalen_base::net::IpAddr& ip) { return ip.is_v4() ? ip.bytes()[0] == 127 : ip == loopback_like(ip); }
// Where packets sent to `ip` go: the unspecified address means this host, as on Linux.
inline korvalen_base::net::IpAddr destination_of(const korvalen_base::net::IpAddr& ip) { return is_unspecified(ip) ? loopback_like(ip) : ip; }

}  // namespace korvalen_runtime::sim
