#pragma once
// The inbound handshakes held by each source, counted at three widths: one IPv4 address (or one
// IPv6 /64, which a single host commonly holds), and the IPv4 /24 and /16 around it, so that
// one network cannot take every slot by spreading over its addresses.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "korvalen-base/task/net.hpp"

namespace korvalen_core::transport::ntcp2 {

class HandshakeSources {
 public:
  enum class Width { Address, Net24, Net16 };

  struct Caps {
    std::size_t per_address;
    std::size_t per_net24;
    std::size_t per_net16;
  };

  explicit HandshakeSources(Caps caps) : caps_(caps) {}

  // The width whose cap a further handshake from `ip` would pass, if any.
  std::optional<Width> full(const korvalen_base::net::IpAddr& ip) const {
    if (count(by_address_, address_of(ip)) >= caps_.per_address) return Width::Address;
    if (!ip.is_v4()) return std::nullopt;
    if (count(by_net24_, prefix_of(ip, 3)) >= caps_.per_net24) return Width::Net24;
    if (count(by_net16_, prefix_of(ip, 2)) >= caps_.per_net16) return Width::Net16;
    return std::nullopt;
  }

  void add(const korvalen_base::net::IpAddr& ip) {
    ++by_address_[address_of(ip)];
    if (!ip.is_v4()) return;
    ++by_net24_[prefix_of(ip, 3)];
    ++by_net16_[prefix_of(ip, 2)];
  }

  void remove(const korvalen_base::net::IpAddr& ip) {
    take(by_address_, address_of(ip));
    if (!ip.is_v4()) return;
    take(by_net24_, prefix_of(ip, 3));
    take(by_net16_, prefix_of(ip, 2));
  }

  std::size_t cap(Width width) const noexcept {
    switch (width) {
      case Width::Address: return caps_.per_address;
      case Width::Net24: return caps_.per_net24;
      case Width::Net16: return caps_.per_net16;
    }
    return 0;
  }

 private:
  using Counts = std::map<korvalen_base::net::IpAddr, std::size_t>;

  static korvalen_base::net::IpAddr address_of(const korvalen_base::net::IpAddr& ip) {
    if (ip.is_v4()) return ip;
    auto bytes = ip.bytes();
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    return korvalen_base::net::IpAddr::v6(bytes);
  }
  // The IPv4 address with all but its first `octets` octets cleared.
  static korvalen_base::net::IpAddr prefix_of(const korvalen_base::net::IpAddr& ip, std::size_t octets) {
    auto o = ip.v4_octets();
    std::fill(o.begin() + static_cast<std::ptrdiff_t>(octets), o.end(), std::uint8_t{0});
    return korvalen_base::net::IpAddr::v4(o[0], o[1], o[2], o[3]);
  }
  static std::size_t count(const Counts& counts, const korvalen_base::net::IpAddr& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
  }
  static void take(Counts& counts, const korvalen_base::net::IpAddr& key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  }

  Caps caps_;
  Counts by_address_;
  Counts by_net24_;
  Counts by_net16_;
};

}  // namespace korvalen_core::transport::ntcp2
