#pragma once
// Simulated TCP: streams, listeners and the connect future, over the in-memory network.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "korvalen-util/sim/io_result.hpp"
#include "korvalen-util/task/future.hpp"
#include "korvalen-util/task/net.hpp"

namespace korvalen_util::sim {

class Host;
class TcpConnection;
class TcpConnectFuture;
class TcpBindFuture;
struct ConnectAttempt;

class SimTcpStream {
 public:
  SimTcpStream(std::shared_ptr<TcpConnection> connection, int side) noexcept
      : connection_(std::move(connection)), side_(side) {}
  SimTcpStream(SimTcpStream&&) noexcept = default;
  SimTcpStream& operator=(SimTcpStream&& other) noexcept;
  SimTcpStream(const SimTcpStream&) = delete;
  SimTcpStream& operator=(const SimTcpStream&) = delete;
  ~SimTcpStream();

  // Absent after "connection refused" or the 10-second deadline.
  static TcpConnectFuture connect(net::SocketAddr address);

  task::Poll<IoResult<std::size_t>> poll_read(task::Context& cx, std::span<std::uint8_t> buf);
  task::Poll<IoResult<std::size_t>> poll_write(task::Context& cx, std::span<const std::uint8_t> bytes);
  task::Poll<IoResult<task::Unit>> poll_close(task::Context& cx);

  // Aborts the connection: this end's operations fail from now on, the peer's once the reset
  // reaches it.
  void reset();

 private:
  void release() noexcept;

  std::shared_ptr<TcpConnection> connection_;
  int side_;
};

class TcpConnectFuture {
 public:
  using Output = std::optional<SimTcpStream>;

  explicit TcpConnectFuture(net::SocketAddr address) : address_(address) {}
  TcpConnectFuture(TcpConnectFuture&&) noexcept = default;
  TcpConnectFuture& operator=(TcpConnectFuture&&) noexcept = default;
  ~TcpConnectFuture();

  task::Poll<Output> poll(task::Context& cx);

 private:
  net::SocketAddr address_;
  std::shared_ptr<ConnectAttempt> attempt_;
};

struct TcpListenerState {
  Host* host = nullptr;
  net::SocketAddr bound;
  std::deque<std::pair<std::shared_ptr<TcpConnection>, net::SocketAddr>> backlog;
  task::WakerSlot waker;
};

class SimTcpListener {
 public:
  static constexpr std::size_t kBacklog = 1024;

  explicit SimTcpListener(std::unique_ptr<TcpListenerState> state) noexcept : state_(std::move(state)) {}
  SimTcpListener(SimTcpListener&&) noexcept = default;
  SimTcpListener& operator=(SimTcpListener&& other) noexcept;
  ~SimTcpListener();

  // Absent (with DEBUG "failed to bind") when the address is in use or not the host's.
  static TcpBindFuture bind(net::SocketAddr address);

  task::Poll<std::optional<std::pair<SimTcpStream, net::SocketAddr>>> poll_accept(task::Context& cx);
  std::optional<net::SocketAddr> local_address() const;

 private:
  void close() noexcept;

  std::unique_ptr<TcpListenerState> state_;
};

class TcpBindFuture {
 public:
  using Output = std::optional<SimTcpListener>;
  explicit TcpBindFuture(net::SocketAddr address) : address_(address) {}
  task::Poll<Output> poll(task::Context& cx);

 private:
  net::SocketAddr address_;
};

}  // namespace korvalen_util::sim
