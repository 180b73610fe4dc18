// NAMING LOOKUP NAME=ME round trips between a loopback client and an active SAM session on the
// production runtime, against a plain task echoing each line back over a loopback connection,
// in the same run. "ratio" is the echo's time over the session's (1.0: the session adds nothing
// to a round trip), goal >= 0.5.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvalen-base/task/async.hpp"
#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/sam/parser/command.hpp"
#include "korvalen-core/sam/session/session.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace {

using R = korvalen_runtime::runtime::AsyncRuntime;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::poll_fn;
using Clock = std::chrono::steady_clock;
using namespace korvalen_core;
using namespace std::chrono_literals;

constexpr int kRoundTrips = 4000;

struct Pair {
  R::TcpStream client;
  R::TcpStream server;
};

// Port 0 lets the system pick a free port, which the client reads back from the listener. The
// client can connect before anything accepts because the kernel completes the handshake for a
// listening socket.
Async<std::optional<Pair>> connected_pair() {
  auto listener = co_await R::TcpListener::bind(SocketAddr(IpAddr::loopback_v4(), 0));
  if (!listener) co_return std::nullopt;
  auto client = co_await R::TcpStream::connect(*listener->local_address());
  if (!client) co_return std::nullopt;
  auto accepted = co_await poll_fn([&](Context& cx) { return listener->poll_accept(cx); });
  if (!accepted) co_return std::nullopt;
  co_return Pair{std::move(*client), std::move(accepted->first)};
}

// Both parameters are references held across suspensions, so the caller must keep the stream and
// the line alive until the result is awaited.
Async<bool> write_line(R::TcpStream& stream, const std::string& line) {
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  while (!rest.empty()) {
    auto n = co_await poll_fn([&](Context& cx) { return stream.poll_write(cx, rest); });
    // A write of 0 bytes counts as failure; going on would loop with rest unchanged.
    if (!n.ok() || *n == 0) co_return false;
    // A write may take only part of the line: if 10 of the 22 bytes of the lookup line go out, the
    // next turn sends the other 12.
    rest = rest.subspan(*n);
  }
  co_return true;
}

// Reads until a newline; the length of the line with it, 0 when the connection ended.
Async<std::size_t> read_line(R::TcpStream& stream, std::vector<std::uint8_t>& buffer) {
  std::size_t filled = 0;
  for (;;) {
    auto n = co_await poll_fn(
        [&](Context& cx) { return stream.poll_read(cx, std::span(buffer).subspan(filled)); });
    if (!n.ok() || *n == 0) co_return 0;
    filled += *n;
    // Only the last byte received is tested, so this relies on one line being in flight at a time.
    // Two lines arriving together would be returned as one length.
    if (buffer[filled - 1] == '\n') co_return filled;
    // A full buffer without a newline also gives 0, since the next read would have no room left.
    if (filled == buffer.size()) co_return 0;
  }
}

// Sends one line and waits for its answer before the next, so the result is the total seconds of
// kRoundTrips sequential trips, or nullopt on the first failure. The answer's text is not checked,
// only that a line came.
Async<std::optional<double>> round_trips(R::TcpStream& client, std::string line) {
  std::vector<std::uint8_t> buffer(8192);
  const auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    if (!co_await write_line(client, line)) co_return std::nullopt;
    if (co_await read_line(client, buffer) == 0) co_return std::nullopt;
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// Answers every line it reads with the same line.
Async<void> echo(R::TcpStream stream) {
  std::vector<std::uint8_t> buffer(8192);
  for (;;) {
    const auto n = co_await read_line(stream, buffer);
    if (n == 0) co_return;
    std::string line(reinterpret_cast<const char*>(buffer.data()), n);
    if (!co_await write_line(stream, line)) co_return;
  }
}

Async<std::optional<double>> through_echo() {
  auto pair = co_await connected_pair();
  if (!pair) co_return std::nullopt;
  R::spawn(echo(std::move(pair->server)));
  co_return co_await round_trips(pair->client, "NAMING LOOKUP NAME=ME\n");
}

// The session's task; it ends when the bench drops the pool's ends.
struct Run {
  using Output = korvalen_base::task::Unit;
  // Held by pointer, so the session keeps its address when Run is moved into the spawned task.
  std::unique_ptr<sam::session::SamSession<R>> session;
  korvalen_base::task::Poll<Output> poll(Context& cx) {
    if (session->poll(cx).is_pending()) return korvalen_base::task::Pending;
    return Output{};
  }
};

// Builds a session directly from its context, with this coroutine holding the other ends of its
// channels. Those locals stay in the frame until the trips are done, which keeps the session
// running while it is measured.
Async<std::optional<double>> through_session() {
  auto pair = co_await connected_pair();
  if (!pair) co_return std::nullopt;
  auto parsed = sam::parser::SamCommand::parse("SESSION CREATE STYLE=STREAM ID=bench DESTINATION=TRANSIENT");
  auto [handle, pool_ends] = tunnel::pool::make_tunnel_pool_channels(
      sam::pending::session::session_pool_config(primitives::Str::from("bench")));
  auto [netdb_tx, netdb_rx] = korvalen_base::task::channel<netdb::NetDbAction>(netdb::kNetDbCommandCapacity);
  auto [commands_tx, commands_rx] = sam::channel::session_command_channel<R>();
  auto [datagram_tx, datagram_rx] = sam::channel::client_datagram_channel();
  auto events = events::EventManager<R>::create(std::nullopt);
  std::vector<std::uint8_t> gateway(32, 1);
  // The lease expires 600 seconds after this point, so the trips have to finish well within that
  // time.
  primitives::Lease lease{primitives::RouterId::from(gateway), primitives::TunnelId(1), R::time_since_epoch() + 600s};
  // The members are initialised by position, so this list must follow the order in which the
  // context declares them.
  sam::pending::session::SamSessionContext<R> context{
      sam::socket::SamSocket<R>(std::move(pair->server)),
      std::move(handle),
      events.handle,
      std::move(parsed->get<sam::parser::SamCommand::CreateSession>()->destination),
      std::move(datagram_tx),
      {{primitives::TunnelId(1), lease}},
      netdb::NetDbHandle(std::move(netdb_tx)),
      {},
      {primitives::TunnelId(2)},
      profile::ProfileStorage<R>::create({}, {}),
      std::move(commands_rx),
      primitives::Str::from("bench"),
      nullptr,
      sam::parser::SessionKind::Stream};
  R::spawn(Run{std::make_unique<sam::session::SamSession<R>>(sam::session::SamSession<R>::create(std::move(context)))});
  std::vector<std::uint8_t> buffer(8192);
  // This line must be consumed before timing starts. Left unread, it would be taken as the answer
  // to the first lookup, and every later read would be one answer behind.
  if (co_await read_line(pair->client, buffer) == 0) co_return std::nullopt;  // SESSION STATUS
  auto seconds = co_await round_trips(pair->client, "NAMING LOOKUP NAME=ME\n");
  co_return seconds;
}

void BM_NamingLookupMeVsLineEcho(benchmark::State& state) {
  double session_s = 0, echo_s = 0;
  for (auto _ : state) {
    korvalen_runtime::runtime::Executor executor(2);
    const auto ours = executor.block_on(through_session());
    const auto plain = executor.block_on(through_echo());
    // The results are nested optionals: the outer one comes from block_on, the inner one from the
    // coroutine. Both must hold a value before the double dereference below.
    if (!ours || !plain || !*ours || !*plain) {
      state.SkipWithError("a round trip did not complete");
      return;
    }
    session_s += **ours;
    echo_s += **plain;
  }
  // With 3 iterations there are 12000 trips a side: 0.6 s in the session is 50 us a trip, 0.36 s
  // in the echo is 30 us, and the ratio is 0.6.
  const double trips = static_cast<double>(kRoundTrips) * static_cast<double>(state.iterations());
  state.counters["session_us"] = session_s / trips * 1e6;
  state.counters["echo_us"] = echo_s / trips * 1e6;
  state.counters["ratio"] = echo_s / session_s;
  state.counters["goal_min"] = 0.5;
  state.SetLabel("NAMING LOOKUP NAME=ME round trips vs a plain line echo");
}
// The iteration count is fixed, so the library does not choose one itself; each iteration already
// averages over thousands of trips.
BENCHMARK(BM_NamingLookupMeVsLineEcho)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
