#pragma once
// Address classes the simulated sockets care about.

#include <array>
#include <cstdint>

#include "korvalen-util/task/net.hpp"

namespace korvalen_util::sim {

inline net::IpAddr unspecified_like(const net::IpAddr& ip) {
  return ip.is_v4() ? net::IpAddr::unspecified_v4() : net::IpAddr::v6({});
}
inline net::IpAddr loopback_like(const net::IpAddr& ip) {
  if (ip.is_v4()) return net::IpAddr::loopback_v4();
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return net::IpAddr::v6(one);
}
inline bool is_unspecified(const net::IpAddr& ip) { return ip == unspecified_like(ip); }
inline bool is_loopback(const net::IpAddr& ip) { return ip.is_v4() ? ip.bytes()[0] == 127 : ip == loopback_like(ip); }
// Where packets sent to `ip` go: the unspecified address means this host, as on Linux.
inline net::IpAddr destination_of(const net::IpAddr& ip) { return is_unspecified(ip) ? loopback_like(ip) : ip; }

}  // namespace korvalen_util::sim
