#pragma once
// A bound UDP socket: one datagram per call, or a batch of them per system call; failures are
// reported as absent values.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "korvalen-util/task/datagram.hpp"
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
  // Sends from the front of `datagrams`, up to kMaxBatch per system call, runs of equal-sized
  // datagrams to one target as one segmented send where the system offers it: Ready with how many
  // went (at least one, unless `datagrams` is empty); absent when the first one is refused (an
  // address the system will not send to), which the caller drops before going on; Pending when
  // the kernel's buffer is full and none went.
  task::Poll<std::optional<std::size_t>> poll_send_batch(task::Context& cx,
                                                         std::span<const net::OutgoingDatagram> datagrams);
  // As many waiting datagrams as `batch` holds (at most kMaxBatch) in one system call, placed
  // from its front: Ready with their count (at least one), Pending when none waits, absent when
  // the socket failed.
  task::Poll<std::optional<std::size_t>> poll_recv_batch(task::Context& cx, net::DatagramBatch& batch);
  std::optional<net::SocketAddr> local_address() const;

  static constexpr std::size_t kMaxBatch = 64;

  explicit UdpSocket(std::shared_ptr<detail::IoState> io) noexcept;
  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;
  ~UdpSocket();

 private:
  std::shared_ptr<detail::IoState> io_;
  // Whether runs go as segmented sends; off for good once the system refuses them.
  bool segmentation_ = true;
};

}  // namespace korvalen_util::runtime
