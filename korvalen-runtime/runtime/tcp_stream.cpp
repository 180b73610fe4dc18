/*
 * Dials outgoing TCP connections and reads and writes on connected sockets, all without blocking.
 * A connect future does nothing until its first poll, which opens the socket and starts the
 * attempt; later polls ask the socket how it went, and a timer bounds the wait. Success moves the
 * socket's IoState into a stream. Stream operations try the system call and, when it would block,
 * register the waker and return Pending. A stream that was moved from or reset has no state, which
 * its read, write and close report as EBADF.
 */
#include "korvalen-runtime/runtime/tcp_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "korvalen-base/log/log.hpp"
#include "korvalen-runtime/runtime/detail/executor_core.hpp"
#include "korvalen-runtime/runtime/detail/io_state.hpp"
#include "korvalen-runtime/runtime/detail/os_error.hpp"
#include "korvalen-runtime/runtime/detail/sockaddr.hpp"
#include "korvalen-runtime/runtime/detail/timer_state.hpp"

namespace korvalen_runtime::runtime {

namespace {
constexpr const char* kTarget = "korvalen::runtime";

bool set_nodelay(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
}  // namespace

// ---- connect ----

struct ConnectFuture::State {
  korvalen_base::net::SocketAddr address;
  // A length of time, counted from the first poll rather than from construction.
  korvalen_base::task::Duration deadline{0};
  // Null until the first poll, which is how poll tells a new attempt from one in progress.
  std::shared_ptr<detail::IoState> io;
  std::shared_ptr<detail::TimerState> timer;
  bool done = false;

  std::optional<TcpStream> failed(int error_number) {
    done = true;
    KLOG_DEBUG(kTarget, "failed to connect", KV("address", address), KV("error", detail::os_error_text(error_number)));
    io.reset();
    timer.reset();
    return std::nullopt;
  }

  std::optional<TcpStream> connected() {
    done = true;
    timer.reset();
    // A socket that refuses TCP_NODELAY counts as a failed connect, without a log line.
    if (!set_nodelay(io->fd())) {
      io.reset();
      return std::nullopt;
    }
    return TcpStream(std::move(io));
  }
};

ConnectFuture::ConnectFuture(korvalen_base::net::SocketAddr address, korvalen_base::task::Duration deadline)
    : state_(std::make_unique<State>()) {
  state_->address = address;
  state_->deadline = deadline;
}
ConnectFuture::ConnectFuture(ConnectFuture&&) noexcept = default;
ConnectFuture& ConnectFuture::operator=(ConnectFuture&&) noexcept = default;
ConnectFuture::~ConnectFuture() = default;

// Ready once with the outcome; a poll after that gives an absent value. The state is dereferenced
// unchecked, so a moved-from future must not be polled.
korvalen_base::task::Poll<ConnectFuture::Output> ConnectFuture::poll(korvalen_base::task::Context& cx) {
  State& s = *state_;
  if (s.done) return Output();
  if (!s.io) {
    auto& io = detail::ExecutorCore::current().io();
    const auto deadline = detail::TimerState::deadline_after(s.deadline);
    const int fd = ::socket(detail::family_of(s.address), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return s.failed(errno);
    sockaddr_storage storage{};
    const socklen_t length = detail::to_sockaddr(s.address, storage);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length);
    // Saved at once, since the calls that follow may change errno.
    const int connect_errno = errno;
    s.io = detail::IoState::adopt(io, fd, detail::IoState::Registration::AtFirstWait);
    if (!s.io) return s.failed(EBADF);
    if (rc == 0) return s.connected();
    if (connect_errno != EINPROGRESS) return s.failed(connect_errno);
    // A peer on this host has often answered before connect() returns: then the socket already
    // has its peer, and neither a readiness wait nor a timer is needed.
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) return s.connected();
    if (errno != ENOTCONN) return s.failed(errno);
    // The attempt has to wait, so the socket goes to the reactor now.
    if (!s.io->registered()) return s.failed(EBADF);
    // The deadline runs from the start of the attempt.
    s.timer = std::make_shared<detail::TimerState>(io, deadline);
  } else {
    int error_number = 0;
    socklen_t length = sizeof error_number;
    // SO_ERROR holds the result of the asynchronous connect, and reading it clears it. Zero does
    // not prove success, because an attempt still under way gives zero too; getpeername below
    // settles that.
    if (::getsockopt(s.io->fd(), SOL_SOCKET, SO_ERROR, &error_number, &length) != 0) error_number = errno;
    if (error_number != 0) return s.failed(error_number);
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    if (::getpeername(s.io->fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) return s.connected();
    if (errno != ENOTCONN) return s.failed(errno);
  }
  // Still in progress.
  if (s.timer->poll_fired(cx.waker())) {
    // Reached only when the socket was found unfinished, so a connection completed by now wins
    // over an expired deadline.
    s.done = true;
    KLOG_DEBUG(kTarget, "timeout while dialing address", KV("address", s.address));
    s.io.reset();
    s.timer.reset();
    return Output();
  }
  // The timer already holds the waker, so either writability or the deadline brings the task back
  // here.
  s.io->await_writable(cx.waker());
  return korvalen_base::task::Pending;
}

ConnectFuture TcpStream::connect(korvalen_base::net::SocketAddr address) { return ConnectFuture(address, kConnectDeadline); }

ConnectFuture TcpStream::connect_with_deadline(korvalen_base::net::SocketAddr address, korvalen_base::task::Duration deadline) {
  return ConnectFuture(address, deadline);
}

// ---- stream ----

TcpStream::TcpStream(std::shared_ptr<detail::IoState> io) noexcept : io_(std::move(io)) {}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&&) noexcept = default;
TcpStream::~TcpStream() = default;

korvalen_base::task::Poll<IoResult<std::size_t>> TcpStream::poll_read(korvalen_base::task::Context& cx, std::span<std::uint8_t> buffer) {
  if (!io_) return IoResult<std::size_t>(korvalen_core::err(detail::os_error(EBADF)));
  if (io_->still_unreadable(cx.waker())) return korvalen_base::task::Pending;
  for (;;) {
    const ssize_t n = ::recv(io_->fd(), buffer.data(), buffer.size(), 0);
    // Zero means the peer has finished sending, provided the buffer was not empty.
    if (n >= 0) return IoResult<std::size_t>(static_cast<std::size_t>(n));
    const int e = errno;
    if (e == EINTR) continue;
    if (!would_block(e)) return IoResult<std::size_t>(korvalen_core::err(detail::os_error(e)));
    io_->await_readable(cx.waker());
    return korvalen_base::task::Pending;
  }
}

bool TcpStream::await_readable(korvalen_base::task::Context& cx) {
  if (!io_) return false;
  io_->await_readable(cx.waker());
  return true;
}

korvalen_base::task::Poll<IoResult<std::size_t>> TcpStream::poll_write(korvalen_base::task::Context& cx, std::span<const std::uint8_t> bytes) {
  if (!io_) return IoResult<std::size_t>(korvalen_core::err(detail::os_error(EBADF)));
  if (io_->still_unwritable(cx.waker())) return korvalen_base::task::Pending;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which would by default end the process.
    const ssize_t n = ::send(io_->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The count can be short: if 4 of 10 bytes fit, the caller gets 4 and must offer the other 6
    // again.
    if (n >= 0) return IoResult<std::size_t>(static_cast<std::size_t>(n));
    const int e = errno;
    if (e == EINTR) continue;
    if (!would_block(e)) return IoResult<std::size_t>(korvalen_core::err(detail::os_error(e)));
    io_->await_writable(cx.waker());
    return korvalen_base::task::Pending;
  }
}

// Closes only the sending side and never waits; the descriptor stays open, so data from the peer
// can still be read.
korvalen_base::task::Poll<IoResult<korvalen_base::task::Unit>> TcpStream::poll_close(korvalen_base::task::Context&) {
  if (!io_) return IoResult<korvalen_base::task::Unit>(korvalen_core::err(detail::os_error(EBADF)));
  if (::shutdown(io_->fd(), SHUT_WR) != 0) return IoResult<korvalen_base::task::Unit>(korvalen_core::err(detail::os_error(errno)));
  return IoResult<korvalen_base::task::Unit>(korvalen_base::task::Unit{});
}

void TcpStream::reset() {
  if (!io_) return;
  // A zero linger time makes the close send a reset and drop what is still unsent.
  linger abort{};
  abort.l_onoff = 1;
  abort.l_linger = 0;
  (void)::setsockopt(io_->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  // Dropped after the option is set, because linger takes effect when the descriptor is closed.
  io_.reset();
}

}  // namespace korvalen_runtime::runtime
