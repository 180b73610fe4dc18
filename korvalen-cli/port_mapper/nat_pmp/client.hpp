#pragma once
// The NAT-PMP client: one UDP socket, bound to any local address and port, whose requests go to
// the gateway's NAT-PMP port. Answers from any other address are not the gateway's and are skipped.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"
#include "korvalen-cli/config/records.hpp"
#include "korvalen-cli/port_mapper/nat_pmp/codec.hpp"
#include "korvalen-cli/port_mapper/nat_pmp/gateway.hpp"
#include "korvalen-cli/port_mapper/with_timeout.hpp"

namespace korvalen_cli::port_mapper::nat_pmp {

template <class R>
class NatPmpClient {
 public:
  NatPmpClient(typename R::UdpSocket socket, korvalen_base::net::SocketAddr gateway)
      : socket_(std::move(socket)), gateway_(gateway) {}

  // The configured gateway, or the default route's gateway at port 5351.
  static korvalen_base::task::Async<Exchange<NatPmpClient>> open(std::optional<config::NatPmpGateway> configured) {
    using korvalen_base::net::IpAddr;
    using korvalen_base::net::SocketAddr;
    std::optional<SocketAddr> gateway;
    if (configured) {
      gateway = SocketAddr(IpAddr::v4(configured->address.octets), configured->port);
    } else if (auto found = default_gateway()) {
      gateway = SocketAddr(IpAddr::v4(*found), config::NatPmpGateway::kDefaultPort);
    }
    if (!gateway) co_return korvalen_base::result::err(std::string("no default gateway"));
    auto socket = co_await R::UdpSocket::bind(SocketAddr(IpAddr::unspecified_v4(), 0));
    if (!socket) co_return korvalen_base::result::err(std::string("cannot bind a udp socket"));
    co_return NatPmpClient(std::move(*socket), *gateway);
  }

  // Sends one request, then reads the gateway's next answer.
  korvalen_base::task::Async<Exchange<Response>> exchange(std::vector<std::uint8_t> request) {
    using korvalen_base::task::Context;
    using korvalen_base::task::Poll;
    const auto sent = co_await korvalen_base::task::poll_fn(
        [&](Context& cx) { return socket_.poll_send_to(cx, std::span<const std::uint8_t>(request), gateway_); });
    if (!sent) co_return korvalen_base::result::err(fmt::format("cannot send to {}", gateway_));
    std::array<std::uint8_t, 64> buffer{};
    while (true) {
      const auto received = co_await korvalen_base::task::poll_fn(
          [&](Context& cx) { return socket_.poll_recv_from(cx, std::span<std::uint8_t>(buffer)); });
      if (!received) co_return korvalen_base::result::err(std::string("receive failed"));
      if (received->second != gateway_) continue;
      co_return decode_response(std::span<const std::uint8_t>(buffer.data(), received->first));
    }
  }

  const korvalen_base::net::SocketAddr& gateway() const noexcept { return gateway_; }

 private:
  typename R::UdpSocket socket_;
  korvalen_base::net::SocketAddr gateway_;
};

}  // namespace korvalen_cli::port_mapper::nat_pmp
