#pragma once
// A bound UDP socket; one datagram per call, failures reported as absent values.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "korvalen-util/task/future.hpp"
#include "korvalen-util/task/net.hpp"

namespace korvalen_util::runtime {

namespace detail {
class IoState;
}

class UdpSocket {
 public:
  // Absent when binding fails; nothing is logged.
  static task::Ready<std::optional<UdpSocket>> bind(net::SocketAddr address);

  task::Poll<std::optional<std::size_t>> poll_send_to(task::Context& cx, std::span<const std::uint8_t> datagram,
                                                      net::SocketAddr target);
  // One datagram at the start of `buffer` (cut to its size) with its sender.
  task::Poll<std::optional<std::pair<std::size_t, net::SocketAddr>>> poll_recv_from(task::Context& cx,
                                                                                    std::span<std::uint8_t> buffer);
  std::optional<net::SocketAddr> local_address() const;

  explicit UdpSocket(std::shared_ptr<detail::IoState> io) noexcept;
  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;
  ~UdpSocket();

 private:
  std::shared_ptr<detail::IoState> io_;
};

}  // namespace korvalen_util::runtime
