/*
 * Translates addresses between the library's value type and the sockaddr_storage form that socket
 * calls use, with separate branches for IPv4 and IPv6. Ports are swapped to network order on the
 * way out and back on the way in, while address bytes are copied unchanged. Reading a socket's own
 * address goes through getsockname and then the same decoding, so a failure in either step leaves
 * it absent.
 */
#include "korvalen-runtime/runtime/detail/sockaddr.hpp"

#include <netinet/in.h>

#include <array>
#include <cstring>

namespace korvalen_runtime::runtime::detail {

int family_of(const korvalen_base::net::SocketAddr& address) noexcept { return address.ip().is_v4() ? AF_INET : AF_INET6; }

socklen_t to_sockaddr(const korvalen_base::net::SocketAddr& address, sockaddr_storage& out) noexcept {
  // Clearing the whole storage zeroes the fields that neither branch sets, such as the IPv4
  // padding.
  std::memset(&out, 0, sizeof out);
  if (address.ip().is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(address.port());
    std::memcpy(&sin->sin_addr, address.ip().bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(address.port());
  std::memcpy(&sin6->sin6_addr, address.ip().bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<korvalen_base::net::SocketAddr> from_sockaddr(const sockaddr_storage& in, socklen_t length) noexcept {
  // The length is compared before the cast so that a truncated address is not read as a full one.
  if (in.ss_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&in);
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &sin->sin_addr, 4);
    return korvalen_base::net::SocketAddr(korvalen_base::net::IpAddr::v4(octets), ntohs(sin->sin_port));
  }
  if (in.ss_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&in);
    std::array<std::uint8_t, 16> octets{};
    std::memcpy(octets.data(), &sin6->sin6_addr, 16);
    return korvalen_base::net::SocketAddr(korvalen_base::net::IpAddr::v6(octets), ntohs(sin6->sin6_port));
  }
  return std::nullopt;
}

std::optional<korvalen_base::net::SocketAddr> local_address_of(int fd) noexcept {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return from_sockaddr(storage, length);
}

}  // namespace korvalen_runtime::runtime::detail
