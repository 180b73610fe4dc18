#pragma once
// A connected, non-blocking TCP socket with TCP_NODELAY on. Reads and writes are single system
// calls straight on the caller's buffers; a poll that would block registers the task's waker
// and returns pending. Dropping the stream closes the socket; reset() aborts it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "korvalen-runtime/runtime/io_result.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_runtime::runtime {

namespace detail {
class IoState;
}

class TcpStream;

// The connect attempt; absent after the deadline, a failed connect or a failed TCP_NODELAY.
class ConnectFuture {
 public:
  using Output = std::optional<TcpStream>;

  ConnectFuture(korvalen_base::net::SocketAddr address, korvalen_base::task::Duration deadline);
  ConnectFuture(ConnectFuture&&) noexcept;
  ConnectFuture& operator=(ConnectFuture&&) noexcept;
  ~ConnectFuture();

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class TcpStream {
 public:
  static constexpr korvalen_base::task::Duration kConnectDeadline = std::chrono::seconds(10);

  static ConnectFuture connect(korvalen_base::net::SocketAddr address);
  static ConnectFuture connect_with_deadline(korvalen_base::net::SocketAddr address, korvalen_base::task::Duration deadline);

  // Bytes placed at the start of `buffer`; 0 once the peer has closed its sending side.
  korvalen_base::task::Poll<IoResult<std::size_t>> poll_read(korvalen_base::task::Context& cx, std::span<std::uint8_t> buffer);
  // For a caller that knows nothing can have arrived yet (it has just sent what the peer must
  // answer first): registers the task's waker for readability without trying a read, so that
  // the next poll_read makes no system call before the socket is reported readable. False, with
  // nothing registered, when the stream is no longer usable (poll_read then says why).
  bool await_readable(korvalen_base::task::Context& cx);
  // Bytes the socket took, possibly fewer than given.
  korvalen_base::task::Poll<IoResult<std::size_t>> poll_write(korvalen_base::task::Context& cx, std::span<const std::uint8_t> bytes);
  // Shuts down the sending side only; never pending. Reading stays possible.
  korvalen_base::task::Poll<IoResult<korvalen_base::task::Unit>> poll_close(korvalen_base::task::Context& cx);
  // Aborts the connection: the socket closes at once with a reset instead of the end of the
  // stream, so that the peer reads an error, not a clean end. Later operations fail.
  void reset();

  explicit TcpStream(std::shared_ptr<detail::IoState> io) noexcept;
  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;
  ~TcpStream();

 private:
  std::shared_ptr<detail::IoState> io_;
};

}  // namespace korvalen_runtime::runtime
