/*
 * Opens listening sockets and hands out accepted connections as streams. Binding runs at once
 * through plain system calls and then passes the descriptor to an IoState tied to the current
 * executor's io_context. Accepting is poll-driven: it repeats accept4 until it gets a connection,
 * meets an error that ends the attempt, or finds the queue empty and registers the waker. A
 * moved-from listener holds no state and yields absent values.
 */
#include "korvalen-runtime/runtime/tcp_listener.hpp"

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

namespace korvalen_runtime::runtime {

namespace {
constexpr const char* kTarget = "korvalen::runtime";
}

korvalen_core::Result<TcpListener, std::string> TcpListener::try_bind(korvalen_base::net::SocketAddr address) {
  const int fd = ::socket(detail::family_of(address), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return korvalen_core::err(detail::os_error_text(errno));
  // The error number is passed by value because close() may overwrite errno before the text is
  // built.
  auto fail = [fd](int e) {
    ::close(fd);
    return korvalen_core::err(detail::os_error_text(e));
  };
  int one = 1;
  // Has to be set before bind(), where it lets a port be reused while old connections linger in
  // TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(errno);
  sockaddr_storage storage{};
  const socklen_t length = detail::to_sockaddr(address, storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) return fail(errno);
  if (::listen(fd, kBacklog) != 0) return fail(errno);
  auto io = detail::IoState::adopt(detail::ExecutorCore::current().io(), fd);
  if (!io) return korvalen_core::err(detail::os_error_text(EBADF));
  return TcpListener(std::move(io));
}

// The binding happens during this call, not when the returned future is polled.
korvalen_base::task::Ready<std::optional<TcpListener>> TcpListener::bind(korvalen_base::net::SocketAddr address) {
  auto bound = try_bind(address);
  if (!bound) {
    KLOG_DEBUG(kTarget, "failed to bind", KV("address", address), KV("error", bound.error()));
    return korvalen_base::task::Ready<std::optional<TcpListener>>(std::nullopt);
  }
  return korvalen_base::task::Ready<std::optional<TcpListener>>(std::move(bound).value());
}

TcpListener::TcpListener(std::shared_ptr<detail::IoState> io) noexcept : io_(std::move(io)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

korvalen_base::task::Poll<std::optional<std::pair<TcpStream, korvalen_base::net::SocketAddr>>> TcpListener::poll_accept(korvalen_base::task::Context& cx) {
  using Accepted = std::optional<std::pair<TcpStream, korvalen_base::net::SocketAddr>>;
  if (!io_) return Accepted();
  if (io_->still_unreadable(cx.waker())) return korvalen_base::task::Pending;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Linux does not carry the listener's non-blocking mode over to accepted sockets, so both
    // flags are requested again.
    const int fd = ::accept4(io_->fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      // A connection that failed while it waited in the queue (reset, unreachable) is that
      // connection's error, not the listener's: take the next one.
      if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == ENETDOWN || e == ENOPROTOOPT || e == EHOSTDOWN ||
          e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH) {
        continue;
      }
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // Pending is returned only after the waker has been handed over, or the task would not be
        // woken for the next connection.
        io_->await_readable(cx.waker());
        return korvalen_base::task::Pending;
      }
      // Other errors, such as running out of descriptors (EMFILE), end this poll with an absent
      // value.
      return Accepted();
    }
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      KLOG_DEBUG(kTarget, "failed to configure `TCP_NODELAY` for inbound connection",
                 KV("error", detail::os_error_text(errno)));
      ::close(fd);
      // Only this connection is given up; the loop goes on to the next one in the queue.
      continue;
    }
    auto address = detail::from_sockaddr(peer, length);
    auto io = detail::IoState::adopt(detail::ExecutorCore::current().io(), fd, detail::IoState::Registration::AtFirstWait);
    if (!io || !address) return Accepted();
    return Accepted(std::in_place, TcpStream(std::move(io)), *address);
  }
}

std::optional<korvalen_base::net::SocketAddr> TcpListener::local_address() const {
  if (!io_) return std::nullopt;
  return detail::local_address_of(io_->fd());
}

}  // namespace korvalen_runtime::runtime
