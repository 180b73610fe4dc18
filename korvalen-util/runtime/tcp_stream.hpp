#pragma once
// A connected, non-blocking TCP socket with TCP_NODELAY on. Reads and writes are single system
// calls straight on the caller's buffers; a poll that would block registers the task's waker
// and returns pending. Dropping the stream closes the socket.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "korvalen-util/runtime/io_result.hpp"
#include "korvalen-util/task/future.hpp"
#include "korvalen-util/task/net.hpp"
#include "korvalen-util/task/time.hpp"

namespace korvalen_util::runtime {

namespace detail {
class IoState;
}

class TcpStream;

// The connect attempt; absent after the deadline, a failed connect or a failed TCP_NODELAY.
class ConnectFuture {
 public:
  using Output = std::optional<TcpStream>;

  ConnectFuture(net::SocketAddr address, task::Duration deadline);
  ConnectFuture(ConnectFuture&&) noexcept;
  ConnectFuture& operator=(ConnectFuture&&) noexcept;
  ~ConnectFuture();

  task::Poll<Output> poll(task::Context& cx);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class TcpStream {
 public:
  static constexpr task::Duration kConnectDeadline = std::chrono::seconds(10);

  static ConnectFuture connect(net::SocketAddr address);
  static ConnectFuture connect_with_deadline(net::SocketAddr address, task::Duration deadline);

  // Bytes placed at the start of `buffer`; 0 once the peer has closed its sending side.
  task::Poll<IoResult<std::size_t>> poll_read(task::Context& cx, std::span<std::uint8_t> buffer);
  // Bytes the socket took, possibly fewer than given.
  task::Poll<IoResult<std::size_t>> poll_write(task::Context& cx, std::span<const std::uint8_t> bytes);
  // Shuts down the sending side only; never pending. Reading stays possible.
  task::Poll<IoResult<task::Unit>> poll_close(task::Context& cx);

  explicit TcpStream(std::shared_ptr<detail::IoState> io) noexcept;
  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;
  ~TcpStream();

 private:
  std::shared_ptr<detail::IoState> io_;
};

}  // namespace korvalen_util::runtime
