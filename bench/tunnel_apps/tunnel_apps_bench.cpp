/*
 * Measures the throughput of the client tunnel relay and the time to load a key file, each as a
 * ratio against a baseline timed in the same run. For the relay, an Exchange at each end of a path
 * sends and receives kTransfer bytes at once; the path runs either through handle_connection or
 * through two copy_one_way tasks. Both paths report elapsed seconds, with 0 meaning that setup
 * failed or the near end's count was wrong, and the benchmark then skips with an error. The goals
 * are only published as counters next to the ratios; nothing here enforces them.
 */
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-base/task/async.hpp"
#include "korvalen-cli/tunnel/client/client_tunnel.hpp"
#include "korvalen-cli/tunnel/server/key_file.hpp"
#include "korvalen-cli/tunnel/server/tests/key_text.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-runtime/runtime/testing/test_ports.hpp"

namespace {

using R = korvalen_runtime::runtime::AsyncRuntime;
using Clock = std::chrono::steady_clock;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Pending;
using korvalen_base::task::Poll;
using korvalen_base::task::poll_fn;
namespace client = korvalen_cli::tunnel::client;

// Bytes sent in each direction. The variable is read as a decimal count of MiB, so 64 gives 64 <<
// 20 = 67,108,864 bytes; unset means 256 MiB.
const std::size_t kTransfer = std::getenv("TUNNEL_BENCH_MIB") ? std::strtoul(std::getenv("TUNNEL_BENCH_MIB"), nullptr, 10) << 20 : 256u << 20;

// One end of the exchange: sends `n` bytes and half-closes, while reading until the other end
// has done the same; ready with the number of bytes read.
class Exchange {
 public:
  using Output = std::size_t;
  Exchange(R::TcpStream& stream, std::size_t n) : stream_(&stream), left_(n), out_(64 * 1024, 0x5a), in_(64 * 1024) {}

  // Each poll tries writing and then reading, so two ends that both fill their socket buffers
  // still drain each other instead of blocking.
  Poll<std::size_t> poll(Context& cx) {
    while (left_ > 0) {
      auto written = stream_->poll_write(cx, std::span<const std::uint8_t>(out_).first(std::min(left_, out_.size())));
      if (written.is_pending()) break;
      auto n = written.take();
      // A failed write ends the exchange early with the bytes read so far.
      if (!n.ok() || *n == 0) return read_;
      left_ -= *n;
      // Runs once, right after the last byte is accepted; the other end needs this end of stream
      // to finish its own read loop.
      if (left_ == 0) (void)stream_->poll_close(cx);
    }
    for (;;) {
      auto read = stream_->poll_read(cx, in_);
      if (read.is_pending()) return Pending;
      auto n = read.take();
      // left_ is nonzero here only if the write loop stopped on Pending, so the exchange stays
      // pending until the rest can be sent.
      if (!n.ok() || *n == 0) return left_ == 0 ? Poll<std::size_t>(read_) : Pending;
      read_ += *n;
    }
  }

 private:
  // Not owned: the stream must stay in place until the exchange has finished.
  R::TcpStream* stream_;
  std::size_t left_;
  std::size_t read_ = 0;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> in_;
};

// Both ends of one loopback connection.
struct Pair {
  R::TcpStream client;
  R::TcpStream server;
};

// Port 0 lets the system pick a free port, which the connect then reads back from the listener.
Async<std::optional<Pair>> connected_pair() {
  auto listener = co_await R::TcpListener::bind(SocketAddr(IpAddr::loopback_v4(), 0));
  if (!listener) co_return std::nullopt;
  // The handshake completes in the backlog, so the connect is awaited first.
  auto connected = co_await R::TcpStream::connect(*listener->local_address());
  auto accepted = co_await poll_fn([&](Context& cx) { return listener->poll_accept(cx); });
  if (!accepted || !connected) co_return std::nullopt;
  co_return Pair{std::move(*connected), std::move(accepted->first)};
}

// Takes the stream by value because the task is spawned and must keep it alive; the count goes out
// through shared memory that the spawner polls.
Async<void> run_exchange(R::TcpStream stream, std::shared_ptr<std::atomic<std::size_t>> got) {
  got->store(co_await Exchange(stream, kTransfer));
}

// The baseline: one plain copy task per direction between two sockets.
Async<void> copy_one_way(std::shared_ptr<Pair> a, std::shared_ptr<Pair> b, bool forward) {
  // Data runs a->client, a->server, b->client, b->server when forward, and the reverse otherwise.
  // Both tasks share the two middle sockets, each reading the one that the other writes.
  auto& from = forward ? a->server : b->client;
  auto& to = forward ? b->client : a->server;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto read = co_await poll_fn([&](Context& cx) { return from.poll_read(cx, buffer); });
    if (!read.ok() || *read == 0) break;
    std::size_t at = 0;
    // A write may take only part of the buffer: after reading 65,536 bytes and writing 40,000, the
    // next round sends the remaining 25,536.
    while (at < *read) {
      auto written = co_await poll_fn([&](Context& cx) {
        return to.poll_write(cx, std::span<const std::uint8_t>(buffer).subspan(at, *read - at));
      });
      if (!written.ok() || *written == 0) co_return;
      at += *written;
    }
  }
  (void)co_await poll_fn([&](Context& cx) { return to.poll_close(cx); });
}

Async<double> through_plain_copy() {
  auto a = co_await connected_pair();
  auto b = co_await connected_pair();
  if (!a || !b) co_return 0;
  auto shared_a = std::make_shared<Pair>(std::move(*a));
  auto shared_b = std::make_shared<Pair>(std::move(*b));
  auto far = std::make_shared<std::atomic<std::size_t>>(0);
  // Both connections exist by now, so their setup is not timed.
  const auto start = Clock::now();
  R::spawn(copy_one_way(shared_a, shared_b, true));
  R::spawn(copy_one_way(shared_a, shared_b, false));
  // Moves out only b's server end; the copy tasks use a->server and b->client, which stay in the
  // shared pairs.
  R::spawn(run_exchange(std::move(shared_b->server), far));
  const auto near = co_await Exchange(shared_a->client, kTransfer);
  while (*far != kTransfer) co_await R::delay(std::chrono::milliseconds(1));
  const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return near == kTransfer ? seconds : 0;
}

// Passed to handle_connection unawaited, as the future that yields the relay's outgoing stream.
Async<korvalen_base::result::Result<R::TcpStream, korvalen_cli::config::CliError>> open_to(SocketAddr target) {
  auto stream = co_await R::TcpStream::connect(target);
  if (!stream) co_return korvalen_base::result::err(korvalen_cli::config::CliError::custom("connect failed"));
  co_return std::move(*stream);
}

Async<void> handle(SocketAddr target, client::Entry entry) {
  (void)co_await client::ClientTunnel::handle_connection<R>(open_to(target), std::move(entry));
}

Async<double> through_tunnel(std::uint16_t port) {
  auto service = co_await R::TcpListener::bind(SocketAddr(IpAddr::loopback_v4(), 0));
  if (!service) co_return 0;
  auto entry = std::make_shared<const korvalen_cli::config::ClientTunnelConfig>(
      korvalen_cli::config::ClientTunnelConfig{"bench", std::nullopt, port, "bench.i2p", {}});
  R::spawn(handle(*service->local_address(), entry));
  std::optional<R::TcpStream> local;
  // The spawned handler may not be listening yet, so connecting is retried up to 500 times, 2 ms
  // apart, about one second of waiting.
  for (int i = 0; i < 500 && !local; ++i) {
    local = co_await R::TcpStream::connect(SocketAddr(IpAddr::loopback_v4(), port));
    if (!local) co_await R::delay(std::chrono::milliseconds(2));
  }
  if (!local) co_return 0;
  // Starts before the accept, so any remaining wait for the relay's outgoing connection counts
  // against the tunnel.
  const auto start = Clock::now();
  auto accepted = co_await poll_fn([&](Context& cx) { return service->poll_accept(cx); });
  if (!accepted) co_return 0;
  auto far = std::make_shared<std::atomic<std::size_t>>(0);
  R::spawn(run_exchange(std::move(accepted->first), far));
  const auto near = co_await Exchange(*local, kTransfer);
  while (*far != kTransfer) co_await R::delay(std::chrono::milliseconds(1));
  const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return near == kTransfer ? seconds : 0;
}

// 256 MiB each way through ClientTunnel::handle_connection (a loopback socket standing in for
// the SAM stream) against two plain copy tasks between the same kind of sockets.
void BM_ClientTunnelRelay(benchmark::State& state) {
  double tunnel_s = 0, plain_s = 0;
  for (auto _ : state) {
    korvalen_runtime::runtime::Executor executor(2);
    const auto port = korvalen_runtime::runtime::testing::pick_free_port();
    if (!port) {
      state.SkipWithError("no free port");
      return;
    }
    const auto ours = executor.block_on(through_tunnel(*port));
    const auto plain = executor.block_on(through_plain_copy());
    if (!ours || !plain || *ours == 0 || *plain == 0) {
      state.SkipWithError("a transfer did not complete");
      return;
    }
    tunnel_s += *ours;
    plain_s += *plain;
  }
  // Bytes travel both ways, hence the factor 2: 256 MiB over 2 iterations makes 1,073,741,824
  // bytes per path.
  const double bytes = 2.0 * static_cast<double>(kTransfer) * static_cast<double>(state.iterations());
  state.counters["tunnel_MBps"] = bytes / tunnel_s / 1e6;
  state.counters["plain_MBps"] = bytes / plain_s / 1e6;
  // Both paths move the same bytes, so this is tunnel throughput over plain throughput: 1.5 s
  // plain against 2.0 s tunnel gives 0.75. Higher is better.
  state.counters["ratio"] = plain_s / tunnel_s;
  state.counters["goal_min"] = 0.7;
  state.SetLabel("client tunnel relay vs plain bidirectional copy");
}
BENCHMARK(BM_ClientTunnelRelay)->Iterations(2)->Unit(benchmark::kMillisecond);

// Reading and checking a key file against decoding and parsing its text already in memory.
void BM_KeyFileLoad(benchmark::State& state) {
  const std::string key = korvalen_cli::tunnel::server::testing::valid_key_text(7);
  const auto path = std::filesystem::temp_directory_path() / ("korvalen-key-bench-" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path, std::ios::binary) << key;
  constexpr int kBatch = 64;
  double ours_ns = 0, baseline_ns = 0;
  bool ours_first = true;
  const auto ours = [&] {
    for (int i = 0; i < kBatch; ++i) {
      auto read = korvalen_cli::tunnel::server::read_key_file(path);
      benchmark::DoNotOptimize(read);
    }
  };
  const auto baseline = [&] {
    for (int i = 0; i < kBatch; ++i) {
      auto bytes = korvalen_core::crypto::base64_decode(key);
      auto parsed = korvalen_core::primitives::Destination::parse(*bytes);
      benchmark::DoNotOptimize(parsed);
    }
  };
  // Adds one whole batch to the total; both sides run kBatch loads, so the batch size cancels out
  // in the ratio.
  const auto time = [](auto& f, double& total) {
    const auto t0 = Clock::now();
    f();
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    if (ours_first) {
      time(ours, ours_ns);
      time(baseline, baseline_ns);
    } else {
      time(baseline, baseline_ns);
      time(ours, ours_ns);
    }
    // Swaps the order each iteration so that neither side always gains from running second.
    ours_first = !ours_first;
  }
  std::filesystem::remove(path);
  // Time over time, so lower is better: 300 ns against 200 ns gives 1.5.
  state.counters["ratio"] = ours_ns / baseline_ns;
  state.counters["goal_max"] = 2.0;
  state.SetLabel("key file read and checked vs base64_decode and Destination::parse of its text");
}
BENCHMARK(BM_KeyFileLoad);

}  // namespace

BENCHMARK_MAIN();
