/*
 * Drives a non-blocking UDP socket from polled tasks. A poll tries the system call at once; if
 * that would block, the task's waker is registered with the shared IoState and the poll is
 * pending, so the caller must poll again with its arguments. An interrupted call is retried in
 * place, and other errors end as an absent value. The batch forms do the same with sendmmsg and
 * recvmmsg, for up to kMaxBatch datagrams per call.
 */
#include "korvalen-util/runtime/udp_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "korvalen-util/runtime/detail/executor_core.hpp"
#include "korvalen-util/runtime/detail/io_state.hpp"
#include "korvalen-util/runtime/detail/sockaddr.hpp"

namespace korvalen_util::runtime {

task::Ready<std::optional<UdpSocket>> UdpSocket::bind(net::SocketAddr address) {
  using Bound = task::Ready<std::optional<UdpSocket>>;
  const int fd = ::socket(detail::family_of(address), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Bound(std::nullopt);
  sockaddr_storage storage{};
  const socklen_t length = detail::to_sockaddr(address, storage);
  // The descriptor has no owner until adopt, so a failed bind must close it by hand.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return Bound(std::nullopt);
  }
  auto io = detail::IoState::adopt(detail::ExecutorCore::current().io(), fd);
  if (!io) return Bound(std::nullopt);
  return Bound(UdpSocket(std::move(io)));
}

UdpSocket::UdpSocket(std::shared_ptr<detail::IoState> io) noexcept : io_(std::move(io)) {}
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;
UdpSocket::~UdpSocket() = default;

task::Poll<std::optional<std::size_t>> UdpSocket::poll_send_to(task::Context& cx, std::span<const std::uint8_t> datagram,
                                                               net::SocketAddr target) {
  using Sent = std::optional<std::size_t>;
  // A moved-from socket has no IoState; the methods below repeat this check.
  if (!io_) return Sent();
  sockaddr_storage storage{};
  const socklen_t length = detail::to_sockaddr(target, storage);
  for (;;) {
    const ssize_t n = ::sendto(io_->fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&storage), length);
    if (n >= 0) return Sent(static_cast<std::size_t>(n));
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // Nothing is kept of the datagram; the next poll must pass it again.
      io_->await_writable(cx.waker());
      return task::Pending;
    }
    return Sent();
  }
}

task::Poll<std::optional<std::pair<std::size_t, net::SocketAddr>>> UdpSocket::poll_recv_from(
    task::Context& cx, std::span<std::uint8_t> buffer) {
  using Received = std::optional<std::pair<std::size_t, net::SocketAddr>>;
  if (!io_) return Received();
  for (;;) {
    // Set up afresh on each attempt, because recvfrom overwrites length with the sender's actual
    // address size.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const ssize_t n =
        ::recvfrom(io_->fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &length);
    // Zero is a valid empty datagram here, not end of stream. A datagram longer than buffer is cut
    // to fit and its tail lost.
    if (n >= 0) {
      auto sender = detail::from_sockaddr(peer, length);
      if (!sender) return Received();
      return Received(std::in_place, static_cast<std::size_t>(n), *sender);
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      io_->await_readable(cx.waker());
      return task::Pending;
    }
    return Received();
  }
}

// The result counts datagrams, not bytes, and can be smaller than the input: if the kernel takes
// three of five, it is 3, and the rest, from index 3, is the caller's to send again.
task::Poll<std::optional<std::size_t>> UdpSocket::poll_send_batch(task::Context& cx,
                                                                  std::span<const net::OutgoingDatagram> datagrams) {
  using Sent = std::optional<std::size_t>;
  if (!io_) return Sent();
  const std::size_t count = std::min(datagrams.size(), kMaxBatch);
  // An empty batch is ready with 0; passing it on would turn the zero result into a wait.
  if (count == 0) return Sent(0);
  std::array<mmsghdr, kMaxBatch> messages{};
  std::array<iovec, kMaxBatch> parts{};
  std::array<sockaddr_storage, kMaxBatch> targets;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& datagram = datagrams[i];
    // iovec has no const form; sending only reads through this pointer.
    parts[i].iov_base = const_cast<std::uint8_t*>(datagram.bytes.data());
    parts[i].iov_len = datagram.bytes.size();
    messages[i].msg_hdr.msg_name = &targets[i];
    messages[i].msg_hdr.msg_namelen = detail::to_sockaddr(datagram.target, targets[i]);
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int n = ::sendmmsg(io_->fd(), messages.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (n > 0) return Sent(static_cast<std::size_t>(n));
    // A zero return sets no errno, so it is treated as would-block instead of reading a stale
    // value.
    const int e = n == 0 ? EAGAIN : errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      io_->await_writable(cx.waker());
      return task::Pending;
    }
    return Sent();
  }
}

// The kernel writes straight into the batch's slots, one datagram per slot, and the size is set
// only after each sender has been decoded.
task::Poll<std::optional<std::size_t>> UdpSocket::poll_recv_batch(task::Context& cx, net::DatagramBatch& batch) {
  using Received = std::optional<std::size_t>;
  batch.clear();
  if (!io_) return Received();
  const std::size_t count = std::min(batch.capacity(), kMaxBatch);
  if (count == 0) return Received(0);
  std::array<mmsghdr, kMaxBatch> messages{};
  std::array<iovec, kMaxBatch> parts{};
  std::array<sockaddr_storage, kMaxBatch> senders;
  for (std::size_t i = 0; i < count; ++i) {
    const auto slot = batch.slot(i);
    parts[i].iov_base = slot.data();
    parts[i].iov_len = slot.size();
    messages[i].msg_hdr.msg_name = &senders[i];
    // Going in, this is the room for the address; recvmmsg replaces it with the actual length,
    // which is read below.
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    // MSG_DONTWAIT takes what is queued instead of waiting for count datagrams: with two queued
    // and eight messages offered, n is 2.
    const int n = ::recvmmsg(io_->fd(), messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        auto sender = detail::from_sockaddr(senders[i], messages[i].msg_hdr.msg_namelen);
        if (!sender) return Received();
        batch.set(i, messages[i].msg_len, *sender);
      }
      batch.set_size(static_cast<std::size_t>(n));
      return Received(static_cast<std::size_t>(n));
    }
    const int e = n == 0 ? EAGAIN : errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      io_->await_readable(cx.waker());
      return task::Pending;
    }
    return Received();
  }
}

std::optional<net::SocketAddr> UdpSocket::local_address() const {
  if (!io_) return std::nullopt;
  return detail::local_address_of(io_->fd());
}

}  // namespace korvalen_util::runtime
