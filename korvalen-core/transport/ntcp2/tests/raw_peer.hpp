#pragma once
// A raw NTCP2 peer for the tests, on either runtime: SessionRequests with a chosen timestamp,
// the reply read back, and plain POSIX sockets that connect from a chosen loopback address and
// never send (127.0.0.0/8 is all loopback, so each 127.N.0.1 is a source of its own).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <vector>

#include "korvalen-core/transport/ntcp2/initiator.hpp"
#include "korvalen-core/transport/ntcp2/socket_io.hpp"
#include "korvalen-core/transport/ntcp2/tests/endpoint.hpp"

namespace korvalen_core::transport::ntcp2::testing {

using Bytes = std::vector<std::uint8_t>;

inline korvalen_base::net::SocketAddr address_of(const EndpointHandle& e) {
  return *e.router.info.address(primitives::TransportKind::Ntcp2)->socket_address;
}

template <class R>
std::uint32_t now_secs() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count());
}

// A SessionRequest from a new router to `target`, its clock `skew_secs` off ours.
template <class R>
std::pair<Initiator, Bytes> session_request(const TestRouter& target, std::int64_t skew_secs = 0) {
  auto me = make_router();
  const auto start = StartingValues::compute();
  auto created = Initiator::create(crypto::NoiseState(start.ck0, start.h_base), me.bytes, me.ntcp2_key,
                                   target.ntcp2_key.public_key(), target.hash(), target.iv, 2,
                                   HandshakeEntropy::fresh(static_cast<std::uint32_t>(now_secs<R>() + skew_secs)));
  return std::move(*created);
}

// Sends `request` on a new connection: true when SessionCreated came back, false when the
// connection closed first.
template <class R>
korvalen_base::task::Async<bool> answered(korvalen_base::net::SocketAddr to, Bytes request) {
  auto s = co_await R::TcpStream::connect(to);
  if (!s) co_return false;
  auto written = co_await WriteAll<R>(*s, request);
  if (!written.ok()) co_return false;
  std::array<std::uint8_t, kSessionCreatedLen> reply{};
  auto read = co_await ReadExact<R>(*s, reply, std::chrono::seconds(20));
  co_return read.ok();
}

// A blocking POSIX socket connected from `source` (an IPv4 loopback address), or -1.
inline int connect_from(const char* source, const korvalen_base::net::SocketAddr& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(to.port());
  const auto octets = to.ip().v4_octets();
  std::memcpy(&remote.sin_addr, octets.data(), 4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer has closed the socket (end of stream or reset) without waiting.
inline bool closed_by_peer(int fd) {
  char byte;
  const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Waits (up to `limit`) for the peer to close; the time it took, or nothing.
inline std::optional<std::chrono::steady_clock::duration> wait_closed(int fd, std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[256];
  for (;;) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n < 0 && errno == EINTR) continue;
    return std::chrono::steady_clock::now() - start;
  }
}

// Closes its descriptors on destruction.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

}  // namespace korvalen_core::transport::ntcp2::testing
