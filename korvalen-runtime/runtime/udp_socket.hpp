#pragma once
// A bound UDP socket: one datagram per call, or a batch of them per system call; failures are
// reported as absent values.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "korvalen-base/task/datagram.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_runtime::runtime {

namespace detail {
class IoState;
}

class UdpSocket {
 public:
  // Absent when binding fails; nothing is logged.
  static korvalen_base::task::Ready<std::optional<UdpSocket>> bind(korvalen_base::net::SocketAddr address);

  korvalen_base::task::Poll<std::optional<std::size_t>> poll_send_to(korvalen_base::task::Context& cx, std::span<const std::uint8_t> datagram,
                                                      korvalen_base::net::SocketAddr target);
  // One datagram at the start of `buffer` (cut to its size) with its sender.
  korvalen_base::task::Poll<std::optional<std::pair<std::size_t, korvalen_base::net::SocketAddr>>> poll_recv_from(korvalen_base::task::Context& cx,
                                                                                    std::span<std::uint8_t> buffer);
  // Sends from the front of `datagrams`, up to kMaxBatch per system call, runs of equal-sized
  // datagrams to one target as one segmented send where the system offers it: Ready with how many
  // went (at least one, unless `datagrams` is empty); absent when the first one is refused (an
  // address the system will not send to), which the caller drops before going on; Pending when
  // the kernel's buffer is full and none went.
  korvalen_base::task::Poll<std::optional<std::size_t>> poll_send_batch(korvalen_base::task::Context& cx,
                                                         std::span<const korvalen_base::net::OutgoingDatagram> datagrams);
  // As many waiting datagrams as `batch` holds (at most kMaxBatch) in one system call, placed
  // from its front: Ready with their count (at least one), Pending when none waits, absent when
  // the socket failed.
  korvalen_base::task::Poll<std::optional<std::size_t>> poll_recv_batch(korvalen_base::task::Context& cx, korvalen_base::net::DatagramBatch& batch);
  std::optional<korvalen_base::net::SocketAddr> local_address() const;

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

}  // namespace korvalen_runtime::runtime
