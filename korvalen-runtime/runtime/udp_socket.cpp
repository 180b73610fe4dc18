/*
 * Sends and receives datagrams on a non-blocking UDP socket through poll functions. A poll makes
 * the system call, repeats it when a signal interrupts it, and on a would-block error leaves the
 * caller's waker with the shared I/O state and returns pending. An empty optional reports failure,
 * also on a moved-from socket. The batch forms move up to kMaxBatch datagrams per call, and the
 * sending one groups neighbours of equal size and target into segmented messages.
 */
#include "korvalen-runtime/runtime/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "korvalen-runtime/runtime/detail/executor_core.hpp"
#include "korvalen-runtime/runtime/detail/io_state.hpp"
#include "korvalen-runtime/runtime/detail/sockaddr.hpp"

namespace korvalen_runtime::runtime {

namespace {
constexpr std::size_t kBufferRoom = 4 * 1024 * 1024;
}

korvalen_base::task::Ready<std::optional<UdpSocket>> UdpSocket::bind(korvalen_base::net::SocketAddr address) {
  using Bound = korvalen_base::task::Ready<std::optional<UdpSocket>>;
  // The socket must be non-blocking: the polls rely on EAGAIN to return pending, and a blocking
  // call would hold up the thread that polls.
  const int fd = ::socket(detail::family_of(address), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Bound(std::nullopt);
  // Room for bursts from many peers (the system caps it at its own maximum); without it, the
  // default buffer holds about a hundred full-sized datagrams.
  const int room = static_cast<int>(kBufferRoom);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  sockaddr_storage storage{};
  const socklen_t length = detail::to_sockaddr(address, storage);
  // Until the I/O state adopts the descriptor it belongs to this function, which has to close it
  // on failure.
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

korvalen_base::task::Poll<std::optional<std::size_t>> UdpSocket::poll_send_to(korvalen_base::task::Context& cx, std::span<const std::uint8_t> datagram,
                                                               korvalen_base::net::SocketAddr target) {
  using Sent = std::optional<std::size_t>;
  if (!io_) return Sent();
  sockaddr_storage storage{};
  const socklen_t length = detail::to_sockaddr(target, storage);
  for (;;) {
    const ssize_t n = ::sendto(io_->fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&storage), length);
    // Zero is a success too, since an empty datagram is valid in UDP.
    if (n >= 0) return Sent(static_cast<std::size_t>(n));
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      io_->await_writable(cx.waker());
      return korvalen_base::task::Pending;
    }
    return Sent();
  }
}

// The buffer should fit the largest datagram expected, because the kernel drops the tail of a
// longer one.
korvalen_base::task::Poll<std::optional<std::pair<std::size_t, korvalen_base::net::SocketAddr>>> UdpSocket::poll_recv_from(
    korvalen_base::task::Context& cx, std::span<std::uint8_t> buffer) {
  using Received = std::optional<std::pair<std::size_t, korvalen_base::net::SocketAddr>>;
  if (!io_) return Received();
  for (;;) {
    sockaddr_storage peer{};
    // The kernel overwrites this length with the size of the address it stored, so it is set
    // afresh for every attempt.
    socklen_t length = sizeof peer;
    const ssize_t n =
        ::recvfrom(io_->fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &length);
    // A zero here is an empty datagram and not the end of a stream, so it is returned with its
    // sender.
    if (n >= 0) {
      auto sender = detail::from_sockaddr(peer, length);
      if (!sender) return Received();
      return Received(std::in_place, static_cast<std::size_t>(n), *sender);
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      io_->await_readable(cx.waker());
      return korvalen_base::task::Pending;
    }
    return Received();
  }
}

namespace {

// A run of datagrams the kernel may cut apart itself (UDP segmentation offload): consecutive,
// to one target, all of the first one's size but the last, which may be shorter.
constexpr std::size_t kMaxSegments = 64;
// Whichever limit is met first ends a run. With 1200-byte datagrams it is this one: 54 of them
// make 64800 bytes and a 55th would make 66000. With 1000-byte datagrams it is the segment count,
// at 64000 bytes.
constexpr std::size_t kMaxSegmentedBytes = 65507;

// Describes the datagrams from `first` up to `first + count`, which go out as one message of
// `bytes` in total.
struct Run {
  std::size_t first = 0;
  std::size_t count = 0;
  std::size_t bytes = 0;
};

// Expects a run of at least one datagram that ends right before `i`. Comparing the last size with
// the first closes a run after a shorter datagram: sizes 1200, 1200, 700, 1200 to one target give
// a run of three and a run of one. An empty datagram never joins, as cutting by size could not
// bring it back.
bool joins(const Run& run, std::span<const korvalen_base::net::OutgoingDatagram> datagrams, std::size_t i) {
  const auto& head = datagrams[run.first];
  const auto& last = datagrams[run.first + run.count - 1];
  const std::size_t size = datagrams[i].bytes.size();
  return datagrams[i].target == head.target && size != 0 && last.bytes.size() == head.bytes.size() &&
         size <= head.bytes.size() && run.count < kMaxSegments && run.bytes + size <= kMaxSegmentedBytes;
}

// Errors by which a segmented send says the path cannot take it; sent one by one, it may go.
bool segmentation_refused(int error) {
  return error == EIO || error == EINVAL || error == EMSGSIZE || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

}  // namespace

// Returns how many datagrams from the front of the span were sent. This may be fewer than given,
// and the caller has to offer the rest again.
korvalen_base::task::Poll<std::optional<std::size_t>> UdpSocket::poll_send_batch(korvalen_base::task::Context& cx,
                                                                  std::span<const korvalen_base::net::OutgoingDatagram> datagrams) {
  using Sent = std::optional<std::size_t>;
  if (!io_) return Sent();
  const std::size_t count = std::min(datagrams.size(), kMaxBatch);
  if (count == 0) return Sent(0);
  datagrams = datagrams.first(count);
  std::array<iovec, kMaxBatch> parts{};
  std::array<sockaddr_storage, kMaxBatch> targets;
  // One entry per datagram, in order, lets a run point at its neighbouring entries without copying
  // any payload.
  for (std::size_t i = 0; i < count; ++i) {
    // iovec has no const form; sending only reads the bytes.
    parts[i].iov_base = const_cast<std::uint8_t*>(datagrams[i].bytes.data());
    parts[i].iov_len = datagrams[i].bytes.size();
  }
  // The cmsghdr member gives the byte buffer the alignment that access through a control header
  // needs.
  union Control {
    char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    cmsghdr align;
  };
  std::array<mmsghdr, kMaxBatch> messages;
  std::array<Run, kMaxBatch> runs;
  std::array<Control, kMaxBatch> controls;
  // Runs and headers are rebuilt on every pass, because a refused segmented send switches
  // `segment` off and tries again with single datagrams.
  for (bool segment = segmentation_;;) {
    std::size_t num_runs = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (segment && num_runs != 0 && joins(runs[num_runs - 1], datagrams, i)) {
        ++runs[num_runs - 1].count;
        runs[num_runs - 1].bytes += datagrams[i].bytes.size();
        continue;
      }
      runs[num_runs++] = Run{i, 1, datagrams[i].bytes.size()};
    }
    bool segmented = false;
    for (std::size_t r = 0; r < num_runs; ++r) {
      const Run& run = runs[r];
      messages[r] = mmsghdr{};
      msghdr& header = messages[r].msg_hdr;
      header.msg_name = &targets[r];
      header.msg_namelen = detail::to_sockaddr(datagrams[run.first].target, targets[r]);
      header.msg_iov = &parts[run.first];
      header.msg_iovlen = run.count;
      // A single datagram goes out as a plain message without control data.
      if (run.count == 1) continue;
      segmented = true;
      controls[r] = Control{};
      header.msg_control = controls[r].bytes;
      header.msg_controllen = sizeof controls[r].bytes;
      cmsghdr* control = CMSG_FIRSTHDR(&header);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      // The kernel cuts the payload every `segment_size` bytes, so 1200, 1200 and 700 come back
      // out of 3100 bytes. The cast loses nothing, since a run of several datagrams is capped at
      // kMaxSegmentedBytes, which fits in 16 bits.
      const auto segment_size = static_cast<std::uint16_t>(datagrams[run.first].bytes.size());
      std::memcpy(CMSG_DATA(control), &segment_size, sizeof segment_size);
    }
    const int n = ::sendmmsg(io_->fd(), messages.data(), static_cast<unsigned>(num_runs), MSG_NOSIGNAL);
    if (n > 0) {
      std::size_t sent = 0;
      // sendmmsg counts messages, not datagrams: with runs of three and one, n = 1 means that
      // three datagrams were sent.
      for (std::size_t r = 0; r < static_cast<std::size_t>(n); ++r) sent += runs[r].count;
      return Sent(sent);
    }
    // errno is only meaningful after -1, so a result of 0 is treated as would-block.
    const int e = n == 0 ? EAGAIN : errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      io_->await_writable(cx.waker());
      return korvalen_base::task::Pending;
    }
    // sendmmsg returns an error only if the first message fails, so the refusal concerns runs[0].
    // A later run that fails just shortens the count returned above.
    if (segmented && runs[0].count > 1 && segmentation_refused(e)) {
      // A kernel or device without it stays without; a path too narrow for this run only.
      if (e == ENOPROTOOPT || e == EOPNOTSUPP || e == EIO) segmentation_ = false;
      // The next pass makes only runs of one, so `segmented` stays false and this retry happens at
      // most once per call.
      segment = false;
      continue;
    }
    return Sent();
  }
}

korvalen_base::task::Poll<std::optional<std::size_t>> UdpSocket::poll_recv_batch(korvalen_base::task::Context& cx, korvalen_base::net::DatagramBatch& batch) {
  using Received = std::optional<std::size_t>;
  // Cleared before anything else, so the batch holds no old datagrams when the result is pending
  // or a failure.
  batch.clear();
  if (!io_) return Received();
  const std::size_t count = std::min(batch.capacity(), kMaxBatch);
  if (count == 0) return Received(0);
  // Nothing arrived since the last read found the socket empty: the wait for it stays armed,
  // and a read now would only fail again (a socket that mostly sends is polled for every batch
  // it sends).
  if (io_->still_unreadable(cx.waker())) return korvalen_base::task::Pending;
  std::array<mmsghdr, kMaxBatch> messages{};
  std::array<iovec, kMaxBatch> parts{};
  std::array<sockaddr_storage, kMaxBatch> senders;
  for (std::size_t i = 0; i < count; ++i) {
    // The kernel writes straight into the batch's own slots, one datagram per slot, so the payload
    // needs no copy afterwards.
    const auto slot = batch.slot(i);
    parts[i].iov_base = slot.data();
    parts[i].iov_len = slot.size();
    messages[i].msg_hdr.msg_name = &senders[i];
    // Holds the room for the address before the call and its real length after it, which the
    // conversion below uses.
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int n = ::recvmmsg(io_->fd(), messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        auto sender = detail::from_sockaddr(senders[i], messages[i].msg_hdr.msg_namelen);
        if (!sender) return Received();
        // The bytes are already in the slot; only their length and the sender are recorded.
        batch.set(i, messages[i].msg_len, *sender);
      }
      batch.set_size(static_cast<std::size_t>(n));
      return Received(static_cast<std::size_t>(n));
    }
    const int e = n == 0 ? EAGAIN : errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // This wait is the one that the check at the top of the next call looks at to skip a useless
      // read.
      io_->await_readable(cx.waker());
      return korvalen_base::task::Pending;
    }
    return Received();
  }
}

std::optional<korvalen_base::net::SocketAddr> UdpSocket::local_address() const {
  if (!io_) return std::nullopt;
  return detail::local_address_of(io_->fd());
}

}  // namespace korvalen_runtime::runtime
