// Cost of the simulation per timed event and per simulated byte: what bounds how large a
// network of routers the tests can afford.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/async.hpp"

using namespace std::chrono_literals;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_runtime::sim::LinkConfig;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::poll_fn;

namespace {

// Many tasks each re-arming a stored timer every virtual second; one item is one timer firing.
void BM_PeriodicTimers(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  // Summed over all iterations, each of which starts a new simulation.
  std::int64_t fired = 0;
  for (auto _ : state) {
    Simulation sim(1);
    for (int i = 0; i < tasks; ++i) {
      // The lambda captures nothing: its closure is gone after this statement while the coroutine
      // lives on, so a capture would dangle. Parameters are kept in the coroutine's frame, and the
      // counter behind the reference outlives the simulation.
      sim.spawn([](std::int64_t& fired, int offset) -> Async<void> {
        // Offsets of one microsecond per task keep the timers from expiring at the same instant;
        // with 10,000 tasks they spread over 10 ms.
        co_await SimRuntime::delay(std::chrono::microseconds(offset));
        // Task i fires at i microseconds past each full second from the first on. Apart from task
        // 0, whose 60th firing falls on the very end, that is 59 firings in the 60 s, so 100 tasks
        // give about 5,900 items per iteration.
        auto timer = SimRuntime::timer(1s);
        for (;;) {
          co_await timer;
          ++fired;
          timer = SimRuntime::timer(1s);
        }
      }(fired, i));
    }
    // The tasks never return, so virtual time has to bound the run.
    sim.run_for(60s);
  }
  state.SetItemsProcessed(fired);
}
BENCHMARK(BM_PeriodicTimers)->Arg(100)->Arg(10'000);

// One stream carrying 4 MiB in 16 KiB writes over a 10 ms link; bytes are simulated payload.
void BM_StreamTransfer(benchmark::State& state) {
  constexpr std::size_t kTotal = 4 * 1024 * 1024;
  for (auto _ : state) {
    Simulation sim(1);
    sim.set_default_link(LinkConfig{.latency = 10ms});
    auto& a = sim.add_host(IpAddr::v4(10, 0, 0, 1));
    auto& b = sim.add_host(IpAddr::v4(10, 0, 0, 2));
    // Spawned before the client runs, so that there is a listener to connect to. The address is
    // spelled out again as the coroutine may not capture.
    b.spawn([]() -> Async<void> {
      auto listener = co_await SimRuntime::TcpListener::bind(SocketAddr(IpAddr::v4(10, 0, 0, 2), 80));
      if (!listener) co_return;
      auto accepted = co_await poll_fn([&](Context& cx) { return listener->poll_accept(cx); });
      if (!accepted) co_return;
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        // The bytes are dropped, each read overwriting the last. A read of 0 is the end of the
        // stream, which comes when the client's coroutine returns and its stream is destroyed.
        auto n = co_await poll_fn([&](Context& cx) { return accepted->first.poll_read(cx, buf); });
        if (!n.ok() || *n == 0) co_return;
      }
    }());
    a.block_on([]() -> Async<void> {
      auto stream = co_await SimRuntime::TcpStream::connect(SocketAddr(IpAddr::v4(10, 0, 0, 2), 80));
      if (!stream) co_return;
      std::vector<std::uint8_t> chunk(16 * 1024, 7);
      std::size_t sent = 0;
      // A write may take only part of the chunk. The next one starts at the chunk's beginning
      // again, which is fine as all its bytes are equal. Full writes reach the total in exactly
      // 256 steps; after partial ones the last may overshoot it by less than a chunk.
      while (sent < kTotal) {
        auto n = co_await poll_fn([&](Context& cx) { return stream->poll_write(cx, chunk); });
        if (!n.ok()) co_return;
        sent += *n;
      }
    }());
    // `block_on` returns once the last write is accepted, with data still under way. Running until
    // idle brings its delivery into the measured time.
    sim.run_until_idle();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_StreamTransfer);

// A mesh of 200 hosts: each sends a 1,200-byte datagram to a pseudo-random peer every 100 ms
// over links with jitter, 2 % loss and bursts, and reads what reaches it. Reports simulated
// seconds per wall second (sim_s_per_s) and datagrams delivered.
void BM_UdpMesh(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  constexpr auto kSimulated = 30s;
  std::int64_t delivered = 0;
  for (auto _ : state) {
    Simulation sim(3);
    sim.set_default_link(LinkConfig{.latency = 20ms,
                                    .jitter = 10ms,
                                    .drop_rate = 0.02,
                                    .burst = korvalen_runtime::sim::BurstLoss{.to_bad = 0.01, .to_good = 0.3},
                                    .duplicate_rate = 0.01});
    for (int i = 0; i < hosts; ++i) {
      // 250 hosts per third octet, so the last one stays within 1 to 250: host 249 ends in 0.250
      // and host 250 in 1.1. The sender below must compute a peer's address in the same way.
      auto& host = sim.add_host(IpAddr::v4(10, 0, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(1 + i % 250)));
      host.spawn([](std::int64_t& delivered) -> Async<void> {
        auto socket = co_await SimRuntime::UdpSocket::bind(SocketAddr(IpAddr::unspecified_v4(), 9000));
        if (!socket) co_return;
        std::vector<std::uint8_t> buf(2048);
        for (;;) {
          auto got = co_await poll_fn([&](Context& cx) { return socket->poll_recv_from(cx, buf); });
          // Counts arrivals, so a datagram duplicated by the link counts twice and a lost one not
          // at all.
          if (got) ++delivered;
        }
      }(delivered));
      host.spawn([](int hosts) -> Async<void> {
        // Port 0 asks for a free port, as 9000 is taken by the receiving task.
        auto socket = co_await SimRuntime::UdpSocket::bind(SocketAddr(IpAddr::unspecified_v4(), 0));
        if (!socket) co_return;
        std::vector<std::uint8_t> datagram(1200, 1);
        // A random start within the first 100 ms spreads the senders out; otherwise they would all
        // send at the same instants.
        co_await SimRuntime::delay(std::chrono::microseconds(SimRuntime::random_u64() % 100'000));
        for (;;) {
          // The peer may be the sender itself, once in 200 draws on average with 200 hosts.
          const int peer = static_cast<int>(SimRuntime::random_u64() % static_cast<std::uint64_t>(hosts));
          const SocketAddr to(IpAddr::v4(10, 0, static_cast<std::uint8_t>(peer / 250), static_cast<std::uint8_t>(1 + peer % 250)),
                              9000);
          co_await poll_fn([&](Context& cx) { return socket->poll_send_to(cx, datagram, to); });
          // Ten datagrams a second from each of 200 hosts make about 60,000 sends in 30 s.
          co_await SimRuntime::delay(100ms);
        }
      }(hosts));
    }
    sim.run_for(kSimulated);
  }
  // `kIsRate` divides by the measured time: 30 simulated seconds in 1.5 s show as 20.
  state.counters["sim_s_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * std::chrono::duration<double>(kSimulated).count(),
      benchmark::Counter::kIsRate);
  state.SetItemsProcessed(delivered);
}
BENCHMARK(BM_UdpMesh)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
