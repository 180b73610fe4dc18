/*
 * Hands tasks move-only handles on simulated TCP. A stream is one side of a shared TcpConnection,
 * while a listener owns the state in which connections queue until they are accepted. Connecting
 * and binding are futures, and both yield an optional, so failure shows up as an empty result
 * rather than an error code.
 */
#pragma once
// Simulated TCP: streams, listeners and the connect future, over the in-memory network.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "korvalen-runtime/sim/io_result.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_runtime::sim {

class Host;
class TcpConnection;
class TcpConnectFuture;
class TcpBindFuture;
struct ConnectAttempt;

// Both ends of a connection can point at the same TcpConnection; side_ tells them apart, 0 for the
// end that dialled and 1 for the accepted one. Copying is deleted because TcpConnection::release
// marks a side as gone for good, so a side needs a single owner.
class SimTcpStream {
 public:
  SimTcpStream(std::shared_ptr<TcpConnection> connection, int side) noexcept
      : connection_(std::move(connection)), side_(side) {}
  // The move leaves the source with a null connection_ but an unchanged side_, so whatever runs on
  // a moved-from stream, its destructor included, must test the pointer and not the side.
  SimTcpStream(SimTcpStream&&) noexcept = default;
  // Not defaulted, because the target may still hold a live connection: a plain member move would
  // drop that pointer without telling the connection that its side is gone.
  SimTcpStream& operator=(SimTcpStream&& other) noexcept;
  SimTcpStream(const SimTcpStream&) = delete;
  SimTcpStream& operator=(const SimTcpStream&) = delete;
  ~SimTcpStream();

  // Absent after "connection refused" or the 10-second deadline.
  static TcpConnectFuture connect(korvalen_base::net::SocketAddr address);

  korvalen_base::task::Poll<IoResult<std::size_t>> poll_read(korvalen_base::task::Context& cx, std::span<std::uint8_t> buf);
  korvalen_base::task::Poll<IoResult<std::size_t>> poll_write(korvalen_base::task::Context& cx, std::span<const std::uint8_t> bytes);
  korvalen_base::task::Poll<IoResult<korvalen_base::task::Unit>> poll_close(korvalen_base::task::Context& cx);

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

  explicit TcpConnectFuture(korvalen_base::net::SocketAddr address) : address_(address) {}
  TcpConnectFuture(TcpConnectFuture&&) noexcept = default;
  TcpConnectFuture& operator=(TcpConnectFuture&&) noexcept = default;
  ~TcpConnectFuture();

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx);

 private:
  korvalen_base::net::SocketAddr address_;
  // Null after construction, since the constructor stores only the address.
  std::shared_ptr<ConnectAttempt> attempt_;
};

struct TcpListenerState {
  Host* host = nullptr;
  korvalen_base::net::SocketAddr bound;
  // The shared pointer keeps a queued connection alive while no accepted stream exists for it yet.
  std::deque<std::pair<std::shared_ptr<TcpConnection>, korvalen_base::net::SocketAddr>> backlog;
  korvalen_base::task::WakerSlot waker;
};

class SimTcpListener {
 public:
  static constexpr std::size_t kBacklog = 1024;

  explicit SimTcpListener(std::unique_ptr<TcpListenerState> state) noexcept : state_(std::move(state)) {}
  SimTcpListener(SimTcpListener&&) noexcept = default;
  // Written out for the same reason as the stream's: a defaulted move would destroy the old state
  // without going through close().
  SimTcpListener& operator=(SimTcpListener&& other) noexcept;
  ~SimTcpListener();

  // Absent (with DEBUG "failed to bind") when the address is in use or not the host's.
  static TcpBindFuture bind(korvalen_base::net::SocketAddr address);

  korvalen_base::task::Poll<std::optional<std::pair<SimTcpStream, korvalen_base::net::SocketAddr>>> poll_accept(korvalen_base::task::Context& cx);
  std::optional<korvalen_base::net::SocketAddr> local_address() const;

 private:
  void close() noexcept;

  // Kept on the heap so that the state's address stays the same when the listener moves. Null once
  // moved from.
  std::unique_ptr<TcpListenerState> state_;
};

class TcpBindFuture {
 public:
  using Output = std::optional<SimTcpListener>;
  explicit TcpBindFuture(korvalen_base::net::SocketAddr address) : address_(address) {}
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx);

 private:
  korvalen_base::net::SocketAddr address_;
};

}  // namespace korvalen_runtime::sim
