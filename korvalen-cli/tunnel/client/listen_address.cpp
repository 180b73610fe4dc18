/*
 * Turns a tunnel's configured address and port into log text and into socket addresses to bind.
 * Both functions fall back to the same default host, so the text names what is actually tried.
 */
#include "korvalen-cli/tunnel/client/listen_address.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace korvalen_cli::tunnel::client {

namespace net = korvalen_base::net;

std::string listen_text(const std::optional<std::string>& address, std::uint16_t port) {
  return fmt::format("{}:{}", address ? std::string_view(*address) : kDefaultListenHost, port);
}

std::vector<net::SocketAddr> listen_candidates(const std::optional<std::string>& address, std::uint16_t port) {
  const std::string host(address ? std::string_view(*address) : kDefaultListenHost);
  // A literal yields exactly one candidate and never reaches the resolver.
  if (auto literal = net::IpAddr::parse(host)) return {net::SocketAddr(*literal, port)};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // No service name is passed, so `port` is added to each address below. On failure there is no
  // list to free.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<net::SocketAddr> candidates;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      std::array<std::uint8_t, 4> octets{};
      std::memcpy(octets.data(), &v4->sin_addr, octets.size());
      candidates.emplace_back(net::IpAddr::v4(octets), port);
    } else if (entry->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      std::array<std::uint8_t, 16> octets{};
      std::memcpy(octets.data(), &v6->sin6_addr, octets.size());
      candidates.emplace_back(net::IpAddr::v6(octets), port);
    }
  }
  ::freeaddrinfo(found);
  return candidates;
}

}  // namespace korvalen_cli::tunnel::client
