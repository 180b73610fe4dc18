// Whole runs are reproducible: the same seed gives the same trace event for event, another
// seed a different one once randomness (jitter, drops, random values) is involved.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-runtime/sim/tests/stream_helpers.hpp"

using namespace std::chrono_literals;
using namespace korvalen_runtime::sim::testing;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_runtime::sim::LinkConfig;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::SimTcpListener;
using korvalen_runtime::sim::SimTcpStream;
using korvalen_runtime::sim::SimUdpSocket;
using korvalen_runtime::sim::Simulation;
using korvalen_runtime::sim::Trace;

namespace {

const IpAddr kServerIp = IpAddr::v4(10, 0, 0, 1);

// Never returns; it runs until the simulation stops. Tick i is traced at (i + 1) * 100 ms, so tick
// 0 comes at 100 ms.
Async<void> ticker(Simulation& sim, std::string name) {
  for (int i = 0;; ++i) {
    co_await SimRuntime::delay(100ms);
    sim.trace(fmt::format("{} tick {}", name, i));
  }
}

// Returns the number of bytes read once the stream ends or fails. The buffer and stream live in
// the coroutine's frame, so the reference captures in the poll lambda stay valid across
// suspensions.
Async<int> echo(Simulation& sim, SimTcpStream stream) {
  std::vector<std::uint8_t> buf(1024);
  int total = 0;
  for (;;) {
    auto n = co_await poll_fn([&](Context& cx) { return stream.poll_read(cx, buf); });
    if (!n.ok() || *n == 0) co_return total;
    total += static_cast<int>(*n);
    // A read may return only part of what the client wrote, so the sizes traced here also record
    // how the stream was split on its way.
    sim.trace(fmt::format("server echoes {}", *n));
    if (!co_await write_all(stream, std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n)))) {
      co_return total;
    }
  }
}

Async<void> tcp_server(Simulation& sim) {
  auto listener = co_await SimTcpListener::bind(SocketAddr(kServerIp, 7000));
  if (!listener) co_return;
  SimRuntime::JoinSet<int> sessions;
  for (;;) {
    auto accepted = co_await accept(*listener);
    if (!accepted) co_return;
    sim.trace(fmt::format("server accepts {}", accepted->second));
    sessions.push(echo(sim, std::move(accepted->first)));
  }
}

// Sends each datagram back to its sender. The client never reads the replies; they only add more
// traffic that the link can delay or drop.
Async<void> udp_server(Simulation& sim) {
  auto socket = co_await SimUdpSocket::bind(SocketAddr(kServerIp, 9000));
  if (!socket) co_return;
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    auto got = co_await poll_fn([&](Context& cx) { return socket->poll_recv_from(cx, buf); });
    if (!got) continue;
    sim.trace(fmt::format("server datagram {} from {}", got->first, got->second));
    co_await poll_fn([&](Context& cx) {
      return socket->poll_send_to(cx, std::span<const std::uint8_t>(buf).first(got->first), got->second);
    });
  }
}

Async<void> client(Simulation& sim, std::string name) {
  auto stream = co_await SimTcpStream::connect(SocketAddr(kServerIp, 7000));
  if (!stream) co_return;
  auto udp = co_await SimUdpSocket::bind(SocketAddr(IpAddr::unspecified_v4(), 0));
  for (int i = 0; i < 20; ++i) {
    // Gives 1 to 500 bytes: a random value of 999 leaves 499, hence 500. The size is never 0, so
    // each round really sends something and waits for it to come back.
    const std::size_t size = 1 + SimRuntime::random_u64() % 500;
    if (!co_await write_all(*stream, std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(i)))) co_return;
    auto back = co_await read_exact(*stream, size);
    sim.trace(fmt::format("{} got {} of {}", name, back.size(), size));
    std::vector<std::uint8_t> ping(16, static_cast<std::uint8_t>(i));
    co_await poll_fn([&](Context& cx) { return udp->poll_send_to(cx, ping, SocketAddr(kServerIp, 9000)); });
    // Pauses 0 to 49 ms, at most 980 ms over the 20 rounds, which leaves most of the 5-second run
    // for the echoes.
    co_await SimRuntime::delay(std::chrono::milliseconds(SimRuntime::random_u64() % 50));
  }
  static_cast<void>(co_await poll_fn([&](Context& cx) { return stream->poll_close(cx); }));
  sim.trace(fmt::format("{} done", name));
}

// Builds a fresh simulation for each call, so the seed is the only input that differs between
// runs. Hosts and tasks are added in a fixed order. With network tracing on, TCP deliveries are
// recorded with a payload digest, so a change in content shows up as well as one in timing.
Trace run(std::uint64_t seed) {
  Simulation sim(seed);
  sim.set_network_trace(true);
  sim.set_default_link(LinkConfig{.latency = 15ms, .jitter = 10ms, .bandwidth = 200'000, .drop_rate = 0.2});
  auto& server = sim.add_host(kServerIp);
  auto& a = sim.add_host(IpAddr::v4(10, 0, 0, 2));
  auto& c = sim.add_host(IpAddr::v4(10, 0, 0, 3));
  server.spawn(tcp_server(sim));
  server.spawn(udp_server(sim));
  server.spawn(ticker(sim, "server"));
  a.spawn(client(sim, "a"));
  a.spawn(ticker(sim, "a"));
  c.spawn(client(sim, "c"));
  sim.run_for(5s);
  return sim.trace_events();
}

}  // namespace

TEST(Determinism, TheSameSeedGivesTheSameTraceAndAnotherSeedAnotherOne) {
  const Trace first = run(11);
  // Keeps the comparisons below from passing on traces that are nearly empty.
  ASSERT_GT(first.size(), 200u);
  auto has = [&](std::string_view text) {
    return std::any_of(first.begin(), first.end(), [&](const auto& e) { return e.text.find(text) != std::string::npos; });
  };
  // These checks show that the run covered what could break reproducibility: both clients finished
  // all their rounds and at least one datagram was dropped.
  EXPECT_TRUE(has("a done"));
  EXPECT_TRUE(has("c done"));
  EXPECT_TRUE(has("udp dropped"));
  // Tick 48 falls at 4.9 s, close to the end of the 5-second run. Tick 49 would land exactly on
  // the boundary.
  EXPECT_TRUE(has("server tick 48"));
  // Compares the complete traces, so one event that is missing, moved or different is enough to
  // fail.
  EXPECT_EQ(run(11), first);
  EXPECT_NE(run(12), first);
}
