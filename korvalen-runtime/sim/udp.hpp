#pragma once
// Simulated UDP: one datagram per call (or a batch, handled as that many single calls), delivered after the link's delay unless the link drops
// it, the path is down, nobody is bound at the target, or the receiver's buffer is full.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvalen-base/task/datagram.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_runtime::sim {

class Host;
class UdpBindFuture;

struct UdpSocketState {
  static constexpr std::size_t kReceiveBuffer = 1024 * 1024;

  struct Datagram {
    std::vector<std::uint8_t> bytes;
    korvalen_base::net::SocketAddr from;
  };
  Host* host = nullptr;
  korvalen_base::net::SocketAddr bound;
  std::deque<Datagram> queue;
  std::size_t queued_bytes = 0;
  korvalen_base::task::WakerSlot reader;
};

class SimUdpSocket {
 public:
  static constexpr std::size_t kMaxDatagram = 65507;

  explicit SimUdpSocket(std::unique_ptr<UdpSocketState> state) noexcept : state_(std::move(state)) {}
  SimUdpSocket(SimUdpSocket&&) noexcept = default;
  SimUdpSocket& operator=(SimUdpSocket&& other) noexcept;
  ~SimUdpSocket();

  // Absent, without a log line, when the address is in use or not the host's.
  static UdpBindFuture bind(korvalen_base::net::SocketAddr address);

  // Ready with the datagram's size at once (sending never waits); absent when it is too big.
  korvalen_base::task::Poll<std::optional<std::size_t>> poll_send_to(korvalen_base::task::Context& cx, std::span<const std::uint8_t> bytes,
                                                      korvalen_base::net::SocketAddr target);
  // One datagram placed at the start of `buf` (cut to its length) and its sender.
  korvalen_base::task::Poll<std::optional<std::pair<std::size_t, korvalen_base::net::SocketAddr>>> poll_recv_from(korvalen_base::task::Context& cx,
                                                                                   std::span<std::uint8_t> buf);
  // As the production socket's: Ready with how many of the front datagrams went (all of them,
  // up to kMaxBatch, unless one is too big), absent when the first one is too big.
  korvalen_base::task::Poll<std::optional<std::size_t>> poll_send_batch(korvalen_base::task::Context& cx,
                                                         std::span<const korvalen_base::net::OutgoingDatagram> datagrams);
  // Up to `batch.capacity()` (at most kMaxBatch) queued datagrams, in arrival order.
  korvalen_base::task::Poll<std::optional<std::size_t>> poll_recv_batch(korvalen_base::task::Context& cx, korvalen_base::net::DatagramBatch& batch);
  std::optional<korvalen_base::net::SocketAddr> local_address() const;

  static constexpr std::size_t kMaxBatch = 64;

 private:
  void close() noexcept;

  std::unique_ptr<UdpSocketState> state_;
};

class UdpBindFuture {
 public:
  using Output = std::optional<SimUdpSocket>;
  explicit UdpBindFuture(korvalen_base::net::SocketAddr address) : address_(address) {}
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx);

 private:
  korvalen_base::net::SocketAddr address_;
};

}  // namespace korvalen_runtime::sim
