#pragma once
// The SAMv3 bridge's start-up interface.
//
// Stand-in: the SAM bridge replaces this. The stand-in binds the control listener and the
// datagram socket, drops every client and ends when `lifetime` fires.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/tunnel/tunnel_manager.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::sam {

template <class R>
class SamServer {
 public:
  using Output = korvalen_base::task::Unit;

  static korvalen_base::task::Async<ErrorOr<SamServer>> create(std::string host, std::uint16_t tcp_port,
                                                               std::uint16_t udp_port, tunnel::Lifetime lifetime) {
    auto ip = korvalen_base::net::IpAddr::parse(host);
    if (!ip) co_return err(error::Error::custom("invalid sam host"));
    auto listener = co_await R::TcpListener::bind(korvalen_base::net::SocketAddr(*ip, tcp_port));
    if (!listener) co_return err(error::Error(error::ConnectionError::BindFailure));
    auto socket = co_await R::UdpSocket::bind(korvalen_base::net::SocketAddr(*ip, udp_port));
    if (!socket) co_return err(error::Error(error::ConnectionError::BindFailure));
    auto tcp = listener->local_address();
    auto udp = socket->local_address();
    if (!tcp || !udp) co_return err(error::Error(error::ConnectionError::BindFailure));
    KLOG_INFO("korvalen::sam", "starting sam server", KV("host", host), KV("tcp_port", tcp->port()),
              KV("udp_port", udp->port()));
    co_return SamServer(std::move(*listener), std::move(*socket), *tcp, *udp, std::move(lifetime));
  }

  korvalen_base::net::SocketAddr tcp_address() const noexcept { return tcp_; }
  korvalen_base::net::SocketAddr udp_address() const noexcept { return udp_; }

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (lifetime_.poll(cx).is_ready()) return Output{};
    for (;;) {
      auto accepted = listener_.poll_accept(cx);
      if (accepted.is_pending()) return korvalen_base::task::Pending;
    }
  }

 private:
  SamServer(typename R::TcpListener listener, typename R::UdpSocket socket, korvalen_base::net::SocketAddr tcp,
            korvalen_base::net::SocketAddr udp, tunnel::Lifetime lifetime)
      : listener_(std::move(listener)), socket_(std::move(socket)), tcp_(tcp), udp_(udp), lifetime_(std::move(lifetime)) {}

  typename R::TcpListener listener_;
  typename R::UdpSocket socket_;
  korvalen_base::net::SocketAddr tcp_;
  korvalen_base::net::SocketAddr udp_;
  tunnel::Lifetime lifetime_;
};

}  // namespace korvalen_core::sam
