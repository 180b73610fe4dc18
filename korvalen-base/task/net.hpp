/*
 * Holds an IP address as a family flag plus sixteen bytes, and pairs it with a port to form a
 * socket address. Both are plain values that copy freely and default to zeros. Their comparisons
 * are defaulted and so follow member order, while the fmt formatters print through to_string,
 * giving the same text form that parse reads.
 */
#pragma once
// IP addresses and socket addresses, independent of any socket library.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvalen_base::net {

class IpAddr {
 public:
  IpAddr() = default;  // 0.0.0.0
  static IpAddr v4(std::array<std::uint8_t, 4> octets);
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return v4({a, b, c, d}); }
  static IpAddr v6(std::array<std::uint8_t, 16> octets);
  static IpAddr loopback_v4() { return v4(127, 0, 0, 1); }
  static IpAddr unspecified_v4() { return v4(0, 0, 0, 0); }

  // Accepts dotted IPv4 and IPv6 text (without brackets).
  static std::optional<IpAddr> parse(std::string_view text);

  bool is_v4() const noexcept { return !v6_; }
  bool is_v6() const noexcept { return v6_; }
  // IPv4: the first 4 bytes are used; IPv6: all 16.
  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  // Makes no family check: an IPv6 address yields its first four bytes, so test is_v4() first.
  std::array<std::uint8_t, 4> v4_octets() const noexcept { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }

  std::string to_string() const;
  auto operator<=>(const IpAddr&) const = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};
};

class SocketAddr {
 public:
  SocketAddr() = default;
  SocketAddr(IpAddr ip, std::uint16_t port) : ip_(ip), port_(port) {}

  // "1.2.3.4:80" or "[::1]:80".
  static std::optional<SocketAddr> parse(std::string_view text);

  const IpAddr& ip() const noexcept { return ip_; }
  std::uint16_t port() const noexcept { return port_; }
  void set_port(std::uint16_t port) noexcept { port_ = port; }
  std::string to_string() const;
  auto operator<=>(const SocketAddr&) const = default;

 private:
  IpAddr ip_;
  std::uint16_t port_ = 0;
};

}  // namespace korvalen_base::net

// Inheriting the string_view formatter brings its format specs, so width and alignment work as for
// text.
template <>
struct fmt::formatter<korvalen_base::net::IpAddr> : fmt::formatter<std::string_view> {
  auto format(const korvalen_base::net::IpAddr& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<korvalen_base::net::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const korvalen_base::net::SocketAddr& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
