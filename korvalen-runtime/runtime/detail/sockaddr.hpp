#pragma once
// Internal to the runtime: conversions between socket addresses and the system's sockaddr forms.

#include <sys/socket.h>

#include <optional>

#include "korvalen-base/task/net.hpp"

namespace korvalen_runtime::runtime::detail {

// Fills `out` and returns the length to pass to the system call.
socklen_t to_sockaddr(const korvalen_base::net::SocketAddr& address, sockaddr_storage& out) noexcept;
// Absent for families other than IPv4 and IPv6 or a short length.
std::optional<korvalen_base::net::SocketAddr> from_sockaddr(const sockaddr_storage& in, socklen_t length) noexcept;

// The bound address of a socket, absent when the system cannot tell.
std::optional<korvalen_base::net::SocketAddr> local_address_of(int fd) noexcept;

int family_of(const korvalen_base::net::SocketAddr& address) noexcept;

}  // namespace korvalen_runtime::runtime::detail
