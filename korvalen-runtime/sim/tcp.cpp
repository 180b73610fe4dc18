/*
 * Gives tasks TCP connects, streams and listeners on top of TcpConnection, with the steps of the
 * handshake as events in virtual time. The first poll of a TcpConnectFuture starts a
 * ConnectAttempt, which sends a SYN, looks up a listener, queues a connection in its backlog and
 * waits for the answer to travel back. The connecting task gets side 0 of that shared connection,
 * and poll_accept() hands out side 1. Connecting and binding need a current host, which they find
 * through World::current().
 */
#include "korvalen-runtime/sim/tcp.hpp"

#include <chrono>

#include <fmt/format.h>

#include "korvalen-base/log/log.hpp"
#include "korvalen-runtime/sim/host.hpp"
#include "korvalen-runtime/sim/network.hpp"
#include "korvalen-runtime/sim/tcp_connection.hpp"
#include "korvalen-runtime/sim/world.hpp"

namespace korvalen_runtime::sim {

namespace {
constexpr auto kConnectDeadline = std::chrono::seconds(10);
constexpr auto kRetransmit = std::chrono::seconds(1);


void log_connect_failure(const korvalen_base::net::SocketAddr& address, std::errc code) {
  KLOG_DEBUG("korvalen::runtime", "failed to connect", KV("address", address), KV("error", os_error_text(code)));
}
}  // namespace

// One outbound connect: the SYN (resent every second while the path is down), the answer from
// the other host and the 10-second deadline, whichever settles it first.
struct ConnectAttempt : std::enable_shared_from_this<ConnectAttempt> {
  World* world = nullptr;
  Host* host = nullptr;
  korvalen_base::net::SocketAddr target;       // as the caller gave it, for the log lines
  korvalen_base::net::IpAddr destination;      // where the packets go
  korvalen_base::net::SocketAddr local;        // port held until a connection takes it over
  // True while this attempt must unbind `local` itself; cleared when the connection takes the port
  // over, so that it is not unbound here as well.
  bool holds_port = false;
  // Also set when the future is dropped, which is why each event handler looks at it first.
  bool done = false;
  // Still empty once `done` is set means that the connect failed.
  std::optional<SimTcpStream> stream;
  korvalen_base::task::WakerSlot waker;
  // 0 when no deadline event is pending.
  EventId deadline = 0;

  void start() {
    // The event shares ownership, so the attempt outlives a dropped future until its events are
    // gone. The attempt must therefore already be held by a shared_ptr when start() is called.
    deadline = world->schedule_after(kConnectDeadline, [self = shared_from_this()] { self->on_deadline(); });
    if (world->network_trace()) world->trace(fmt::format("tcp connect {} -> {}", local, target));
    send_syn();
  }

  void send_syn() {
    if (done) return;
    Network& network = world->network();
    Host* server = network.route(*host, destination);
    if (server == nullptr) return;  // nobody has the address: only the deadline ends this
    if (!network.can_reach(*host, *server)) {
      // Nothing is sent while the path is down. If it is cut at 0 s and restored at 2.5 s, the
      // tries at 0, 1 and 2 s fail and the one at 3 s goes out.
      world->schedule_after(kRetransmit, [self = shared_from_this()] { self->send_syn(); });
      return;
    }
    // The SYN counts as one byte towards the uplink and the link's bandwidth.
    world->schedule_at(network.arrival(*host, *server, 1),
                       [self = shared_from_this(), server] { self->on_syn(*server); });
  }

  void on_syn(Host& server) {
    if (done) return;
    Network& network = world->network();
    // The path may have been cut while the SYN was under way; it then counts as lost and the
    // client starts over with a new one.
    if (!network.can_reach(*host, server)) {
      world->schedule_after(kRetransmit, [self = shared_from_this()] { self->send_syn(); });
      return;
    }
    TcpListenerState* listener = server.tcp_ports().find(destination, target.port());
    if (listener == nullptr) {
      // The refusal has to travel back too, so the client learns of it one link delay later.
      world->schedule_at(network.arrival(server, *host, 1), [self = shared_from_this(), &server] {
        self->on_refused(server);
      });
      return;
    }
    if (listener->backlog.size() >= SimTcpListener::kBacklog) {
      // A full accept queue drops the SYN; the client tries again.
      world->schedule_after(kRetransmit, [self = shared_from_this()] { self->send_syn(); });
      return;
    }
    // The connection exists from here on, before the client knows of it, so the server can accept
    // it while the answer is still on its way.
    auto connection = std::make_shared<TcpConnection>(*world, world->next_connection_id(), *host, local, server,
                                                      korvalen_base::net::SocketAddr(destination, target.port()));
    connection->hold_client_port();
    // The connection now holds the port, so settle() must not unbind it.
    holds_port = false;
    network.track(connection);
    listener->backlog.emplace_back(connection, local);
    listener->waker.take().wake();
    world->schedule_at(network.arrival(server, *host, 1), [self = shared_from_this(), connection, &server] {
      self->on_syn_ack(connection, server);
    });
  }

  void on_syn_ack(const std::shared_ptr<TcpConnection>& connection, Host& server) {
    if (done) {
      // Given up meanwhile: the half-open connection is aborted.
      connection->reset_from(0);
      // No stream was made for side 0, so nothing else would release it.
      connection->release(0);
      return;
    }
    if (!world->network().can_reach(server, *host)) {
      // Only the answer is repeated. A new SYN would put a second connection in the backlog beside
      // this one.
      world->schedule_after(kRetransmit, [self = shared_from_this(), connection, &server] {
        self->on_syn_ack(connection, server);
      });
      return;
    }
    if (world->network_trace()) world->trace(fmt::format("tcp connected {} -> {}", local, target));
    // Stored before settle() wakes the task, because a finished attempt without a stream reads as
    // a failure.
    stream.emplace(connection, 0);
    settle();
  }

  void on_refused(Host& server) {
    if (done) return;
    if (!world->network().can_reach(server, *host)) {
      // A lost refusal leads to a fresh SYN, which may find a listener bound in the meantime.
      world->schedule_after(kRetransmit, [self = shared_from_this()] { self->send_syn(); });
      return;
    }
    if (world->network_trace()) world->trace(fmt::format("tcp refused {} -> {}", local, target));
    log_connect_failure(target, std::errc::connection_refused);
    settle();
  }

  void on_deadline() {
    // This event has already fired, so its id is cleared to keep settle() from cancelling it.
    deadline = 0;
    if (done) return;
    if (world->network_trace()) world->trace(fmt::format("tcp connect timed out {} -> {}", local, target));
    KLOG_DEBUG("korvalen::runtime", "timeout while dialing address", KV("address", target));
    settle();
  }

  // Ends the attempt (successful or not) and wakes the connecting task.
  void settle() {
    done = true;
    if (deadline != 0) {
      world->cancel(deadline);
      deadline = 0;
    }
    release_port();
    waker.take().wake();
  }

  void release_port() {
    if (!holds_port) return;
    holds_port = false;
    // The null owner must match the one given to bind() in TcpConnectFuture::poll(), or the
    // binding would not be found.
    host->tcp_ports().unbind(local.ip(), local.port(), nullptr);
  }
};

SimTcpStream& SimTcpStream::operator=(SimTcpStream&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::move(other.connection_);
    side_ = other.side_;
  }
  return *this;
}

SimTcpStream::~SimTcpStream() { release(); }

void SimTcpStream::release() noexcept {
  // The pointer is emptied first, so a moved-from or already released stream does nothing here.
  if (connection_) std::exchange(connection_, nullptr)->release(side_);
}

// Nothing is sent yet: the attempt begins at the future's first poll, on the host current at that
// time.
TcpConnectFuture SimTcpStream::connect(korvalen_base::net::SocketAddr address) { return TcpConnectFuture(address); }

korvalen_base::task::Poll<IoResult<std::size_t>> SimTcpStream::poll_read(korvalen_base::task::Context& cx, std::span<std::uint8_t> buf) {
  if (!connection_) return IoResult<std::size_t>(korvalen_core::err(os_error(std::errc::bad_file_descriptor)));
  return connection_->poll_read(side_, cx, buf);
}

korvalen_base::task::Poll<IoResult<std::size_t>> SimTcpStream::poll_write(korvalen_base::task::Context& cx, std::span<const std::uint8_t> bytes) {
  if (!connection_) return IoResult<std::size_t>(korvalen_core::err(os_error(std::errc::bad_file_descriptor)));
  return connection_->poll_write(side_, cx, bytes);
}

korvalen_base::task::Poll<IoResult<korvalen_base::task::Unit>> SimTcpStream::poll_close(korvalen_base::task::Context&) {
  if (!connection_) return IoResult<korvalen_base::task::Unit>(korvalen_core::err(os_error(std::errc::bad_file_descriptor)));
  // The stream keeps its hold on the connection, which ends only in release().
  return connection_->shutdown_write(side_);
}

void SimTcpStream::reset() {
  if (connection_) connection_->reset_from(side_);
}

TcpConnectFuture::~TcpConnectFuture() {
  if (attempt_ && !attempt_->done) {
    // Dropped while connecting: stop the attempt; a connection that still forms is aborted.
    attempt_->done = true;
    if (attempt_->deadline != 0) attempt_->world->cancel(attempt_->deadline);
    attempt_->deadline = 0;
    // If the connection already took the port, this does nothing, and on_syn_ack() aborts the
    // connection when the answer arrives.
    attempt_->release_port();
  }
}

korvalen_base::task::Poll<TcpConnectFuture::Output> TcpConnectFuture::poll(korvalen_base::task::Context& cx) {
  if (!attempt_) {
    World* world = World::current();
    Host* host = world != nullptr ? world->current_host() : nullptr;
    if (host == nullptr) {
      log_connect_failure(address_, std::errc::network_unreachable);
      return Output();
    }
    auto attempt = std::make_shared<ConnectAttempt>();
    attempt->world = world;
    attempt->host = host;
    attempt->target = address_;
    attempt->destination = destination_of(address_.ip());
    const korvalen_base::net::IpAddr source = host->source_for(attempt->destination);
    // Port 0 asks for an ephemeral one, 49152 at first. The null owner reserves the port without
    // making it a target for incoming SYNs.
    const std::uint16_t port = host->tcp_ports().bind(source, 0, nullptr);
    if (port == 0) {
      log_connect_failure(address_, std::errc::address_not_available);
      return Output();
    }
    attempt->local = korvalen_base::net::SocketAddr(source, port);
    attempt->holds_port = true;
    attempt_ = attempt;
    attempt_->start();
  }
  if (attempt_->done) {
    Output result = std::move(attempt_->stream);
    // The future must not be polled again after this, since an empty attempt_ would start a second
    // connect.
    attempt_.reset();
    return result;
  }
  attempt_->waker.register_waker(cx.waker());
  return korvalen_base::task::Pending;
}

SimTcpListener& SimTcpListener::operator=(SimTcpListener&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

SimTcpListener::~SimTcpListener() { close(); }

void SimTcpListener::close() noexcept {
  if (!state_) return;
  // Unbinding comes before the state is freed, because the port table holds a raw pointer to it.
  state_->host->tcp_ports().unbind(state_->bound.ip(), state_->bound.port(), state_.get());
  // Connections nobody accepted are aborted, as closing a listening socket does.
  for (auto& [connection, peer] : state_->backlog) {
    connection->reset_from(1);
    // No stream was made for side 1 of these connections, so it is released here.
    connection->release(1);
  }
  state_.reset();
}

TcpBindFuture SimTcpListener::bind(korvalen_base::net::SocketAddr address) { return TcpBindFuture(address); }

korvalen_base::task::Poll<std::optional<std::pair<SimTcpStream, korvalen_base::net::SocketAddr>>> SimTcpListener::poll_accept(korvalen_base::task::Context& cx) {
  using Accepted = std::optional<std::pair<SimTcpStream, korvalen_base::net::SocketAddr>>;
  // A closed or moved-from listener answers at once with an empty result instead of waiting.
  if (!state_) return Accepted();
  if (state_->backlog.empty()) {
    state_->waker.register_waker(cx.waker());
    return korvalen_base::task::Pending;
  }
  auto [connection, peer] = std::move(state_->backlog.front());
  state_->backlog.pop_front();
  // Connections leave in the order their SYNs arrived; `peer` is the client's local address and
  // port.
  return Accepted(std::in_place, SimTcpStream(std::move(connection), 1), peer);
}

std::optional<korvalen_base::net::SocketAddr> SimTcpListener::local_address() const {
  if (!state_) return std::nullopt;
  return state_->bound;
}

korvalen_base::task::Poll<TcpBindFuture::Output> TcpBindFuture::poll(korvalen_base::task::Context&) {
  World* world = World::current();
  Host* host = world != nullptr ? world->current_host() : nullptr;
  if (host == nullptr || !host->owns(address_.ip())) {
    KLOG_DEBUG("korvalen::runtime", "failed to bind", KV("address", address_),
               KV("error", os_error_text(std::errc::address_not_available)));
    return Output();
  }
  // Allocated on its own because the port table keeps its address, which must not change when the
  // listener is moved.
  auto state = std::make_unique<TcpListenerState>();
  state->host = host;
  const std::uint16_t port = host->tcp_ports().bind(address_.ip(), address_.port(), state.get());
  if (port == 0) {
    KLOG_DEBUG("korvalen::runtime", "failed to bind", KV("address", address_),
               KV("error", os_error_text(std::errc::address_in_use)));
    return Output();
  }
  // Records the port really bound, which differs from the requested one when that was 0; close()
  // needs it to unbind.
  state->bound = korvalen_base::net::SocketAddr(address_.ip(), port);
  return Output(std::in_place, std::move(state));
}

}  // namespace korvalen_runtime::sim
