#pragma once
// SAM clients and local services for tests that run real bridges on routers of a simulated
// network: each runs as a task on its router's host and talks to the bridge over that host's TCP
// on 127.0.0.1. A client records what it saw in a `Seen` the test reads between runs of the
// simulation.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-core/sam/testing/bridge_harness.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace korvalen_core::sam::testing {

using korvalen_base::task::Pending;
using korvalen_base::task::Unit;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kSamPort = 7656;
inline constexpr std::uint16_t kSamUdpPort = 7655;

// (Both below are polled through named locals: a temporary awaited in a coroutine is not safe
// with every compiler.)
//
// Writes `out` while reading as many bytes back, in one task, so that neither side's buffers
// can stall the other; what was read, shorter when the stream ended early.
struct Exchange {
  using Output = Bytes;
  R::TcpStream* stream;
  Bytes out;
  std::size_t written = 0;
  Bytes in;
  bool closed = false;

  Poll<Bytes> poll(Context& cx) {
    for (;;) {
      bool progress = false;
      if (written < out.size()) {
        auto n = stream->poll_write(cx, std::span<const std::uint8_t>(out).subspan(written, std::min<std::size_t>(out.size() - written, 16 * 1024)));
        if (n.is_ready()) {
          auto r = n.take();
          if (!r.ok() || *r == 0) return std::move(in);
          written += *r;
          progress = true;
        }
      }
      std::uint8_t buf[8192];
      auto n = stream->poll_read(cx, buf);
      if (n.is_ready()) {
        auto r = n.take();
        if (!r.ok() || *r == 0) return std::move(in);
        in.insert(in.end(), buf, buf + *r);
        progress = true;
      }
      if (in.size() >= out.size()) return std::move(in);
      if (!progress) return Pending;
    }
  }
};

// Echoes everything it reads on one connection until the peer closes it.
struct Echo {
  using Output = Unit;
  R::TcpStream stream;
  Bytes buffer;
  std::size_t sent = 0;

  Poll<Unit> poll(Context& cx) {
    for (;;) {
      if (sent < buffer.size()) {
        auto n = stream.poll_write(cx, std::span<const std::uint8_t>(buffer).subspan(sent));
        if (n.is_pending()) return Pending;
        auto r = n.take();
        if (!r.ok() || *r == 0) return Unit{};
        sent += *r;
        continue;
      }
      buffer.assign(8192, 0);
      sent = 0;
      auto n = stream.poll_read(cx, buffer);
      if (n.is_pending()) {
        buffer.clear();
        return Pending;
      }
      auto r = n.take();
      if (!r.ok() || *r == 0) return Unit{};
      buffer.resize(*r);
    }
  }
};

inline Async<Unit> echo_after_line(R::TcpStream stream, std::shared_ptr<std::vector<std::string>> lines) {
  lines->push_back(co_await read_line(stream));
  Echo echo{std::move(stream), {}, 0};
  co_await poll_fn([&](Context& cx) { return echo.poll(cx); });
  co_return Unit{};
}

// An echo server behind STREAM FORWARD: each connection starts with the line naming the
// remote, which it keeps, then is echoed.
struct EchoServer {
  using Output = Unit;
  R::TcpListener listener;
  std::shared_ptr<std::vector<std::string>> lines;
  Poll<Unit> poll(Context& cx) {
    for (;;) {
      auto next = listener.poll_accept(cx);
      if (next.is_pending()) return Pending;
      auto accepted = next.take();
      if (!accepted) return Unit{};
      R::spawn(echo_after_line(std::move(accepted->first), lines));
    }
  }
};

// Binds the echo server at 127.0.0.1:port of `host` and starts it; false when the port is taken.
inline bool start_echo_server(korvalen_runtime::sim::Host& host, std::uint16_t port,
                              std::shared_ptr<std::vector<std::string>> lines) {
  std::optional<R::TcpListener> listener;
  (void)host.block_on([&]() -> Async<Unit> {
    auto bound = co_await R::TcpListener::bind(korvalen_base::net::SocketAddr(korvalen_base::net::IpAddr::loopback_v4(), port));
    if (bound) listener.emplace(std::move(*bound));
    co_return Unit{};
  }());
  if (!listener) return false;
  host.spawn(EchoServer{std::move(*listener), std::move(lines)});
  return true;
}

inline Bytes pattern(std::size_t len, std::uint8_t seed) {
  Bytes out(len);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// What the clients saw, read by the test between runs of the simulation.
struct Seen {
  std::optional<R::TcpStream> control;  // kept open: closing it ends the session
  std::string created;
  std::string me;  // the session's destination in base64, from NAMING LOOKUP NAME=ME
  std::optional<R::TcpStream> listener_socket;
  std::string listen_status;
  std::string connect_status;
  std::optional<Bytes> echoed;
  std::string accepted_line;
  bool done = false;
};

inline Async<std::optional<R::TcpStream>> hello() {
  auto stream = co_await R::TcpStream::connect(korvalen_base::net::SocketAddr(korvalen_base::net::IpAddr::loopback_v4(), kSamPort));
  if (!stream) co_return std::nullopt;
  co_await send(*stream, "HELLO VERSION MIN=3.1 MAX=3.3\n");
  if ((co_await read_line(*stream)).rfind("HELLO REPLY RESULT=OK", 0) != 0) co_return std::nullopt;
  co_return std::move(stream);
}

// SESSION CREATE (a transient STREAM session unless `line` says otherwise), then the session's
// own destination; the control socket stays open in `seen`.
inline Async<Unit> create_session(std::string id, std::shared_ptr<Seen> seen, std::string line = {}) {
  auto stream = co_await hello();
  if (!stream) co_return Unit{};
  if (line.empty()) line = "SESSION CREATE STYLE=STREAM ID=" + id + " DESTINATION=TRANSIENT\n";
  co_await send(*stream, line);
  seen->created = co_await read_line(*stream);
  co_await send(*stream, "NAMING LOOKUP NAME=ME\n");
  const auto reply = co_await read_line(*stream);
  const std::string prefix = "NAMING REPLY RESULT=OK NAME=ME VALUE=";
  if (reply.rfind(prefix, 0) == 0) seen->me = reply.substr(prefix.size(), reply.size() - prefix.size() - 1);
  seen->control = std::move(stream);
  co_return Unit{};
}

// A STREAM FORWARD (or other listening) line; the socket stays open in `seen`.
inline Async<Unit> listen(std::string line, std::shared_ptr<Seen> seen) {
  auto stream = co_await hello();
  if (!stream) co_return Unit{};
  co_await send(*stream, line);
  seen->listen_status = co_await read_line(*stream);
  seen->listener_socket = std::move(stream);
  co_return Unit{};
}

// The acceptor's side: the remote's line, then an echo on the same socket.
inline Async<Unit> accept_and_echo(std::string id, std::shared_ptr<Seen> seen) {
  auto stream = co_await hello();
  if (!stream) co_return Unit{};
  co_await send(*stream, "STREAM ACCEPT ID=" + id + "\n");
  seen->listen_status = co_await read_line(*stream);
  seen->accepted_line = co_await read_line(*stream);
  Echo echo{std::move(*stream), {}, 0};
  co_await poll_fn([&](Context& cx) { return echo.poll(cx); });
  seen->done = true;
  co_return Unit{};
}

// STREAM CONNECT from session `id` to `target`, then `data` written while as much is read back.
inline Async<Unit> connect_and_exchange(std::string target, Bytes data, std::shared_ptr<Seen> seen,
                                        std::string id = "a") {
  auto stream = co_await hello();
  if (!stream) co_return Unit{};
  co_await send(*stream, "STREAM CONNECT ID=" + id + " DESTINATION=" + target + "\n");
  seen->connect_status = co_await read_line(*stream);
  if (seen->connect_status == "STREAM STATUS RESULT=OK\n") {
    Exchange exchange{&*stream, std::move(data), 0, {}, false};
    seen->echoed = co_await poll_fn([&](Context& cx) { return exchange.poll(cx); });
  }
  seen->done = true;
  co_return Unit{};
}

}  // namespace korvalen_core::sam::testing
