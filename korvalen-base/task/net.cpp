/*
 * Converts IP and socket addresses to and from text, leaving the IP syntax to inet_pton and
 * inet_ntop. Socket parsing splits host from port, hands the host to the IP parser and reads the
 * port itself. Rejected text gives nullopt, and IPv6 is printed in the brackets that parsing
 * demands.
 */
#include "korvalen-base/task/net.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace korvalen_base::net {

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> octets) {
  IpAddr a;
  // Writes four bytes only; the other twelve stay zero, which the defaulted comparison relies on.
  std::memcpy(a.bytes_.data(), octets.data(), 4);
  return a;
}

IpAddr IpAddr::v6(std::array<std::uint8_t, 16> octets) {
  IpAddr a;
  a.v6_ = true;
  a.bytes_ = octets;
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) return v4({buf[0], buf[1], buf[2], buf[3]});
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return v6(buf);
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), out, sizeof out);
  return out;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    // For "[::1]:80", close is 4: the host is three characters from index 1, the port starts at
    // index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A bare "::1:80" splits into "::1" and "80"; the colon left in the host rejects it.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  auto ip = IpAddr::parse(host);
  if (!ip || (!text.empty() && text.front() == '[' && ip->is_v4())) return std::nullopt;
  std::uint16_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
  return SocketAddr(*ip, number);
}

std::string SocketAddr::to_string() const {
  if (ip_.is_v6()) return fmt::format("[{}]:{}", ip_.to_string(), port_);
  return fmt::format("{}:{}", ip_.to_string(), port_);
}

}  // namespace korvalen_base::net
