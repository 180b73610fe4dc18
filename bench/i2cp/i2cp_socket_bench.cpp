// 1 KiB MessagePayloads written to a loopback client through I2cpSocket (each frame built,
// queued and written whole) against a plain loop that writes the same frames' bytes to the same
// kind of socket; a plain thread reads and counts on the client side in both. Turns alternate.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "korvalen-base/task/async.hpp"
#include "korvalen-core/i2cp/message/builder.hpp"
#include "korvalen-core/i2cp/socket.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using R = korvalen_runtime::runtime::AsyncRuntime;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::poll_fn;

constexpr std::size_t kPayloadLen = 1024;
constexpr std::uint32_t kFrames = 16 * 1024;
// Frames queued before the socket is flushed: well inside its 1 MiB bound on queued payloads.
constexpr std::uint32_t kQueueBatch = 256;

std::vector<std::uint8_t> payload() {
  std::vector<std::uint8_t> out = {0x1f, 0x8b, 0x08, 0x00, 0x04, 0xd2, 0x00, 0x50, 0x00, 0x06};
  out.resize(kPayloadLen, 0x5a);
  return out;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  return fd;
}

Async<bool> through_socket(R::TcpStream stream, const std::vector<std::uint8_t>& data) {
  korvalen_core::i2cp::I2cpSocket<R> socket(std::move(stream));
  for (std::uint32_t id = 0; id < kFrames;) {
    for (std::uint32_t queued = 0; queued < kQueueBatch && id < kFrames; ++queued, ++id) {
      // Built as the session builds it, in a buffer the socket has written before when it kept one.
      auto frame = socket.frame_buffer();
      korvalen_core::i2cp::I2cpMessageBuilder::message_payload_into(frame, 1, id, data);
      if (!socket.send_payload(std::move(frame))) co_return false;
    }
    co_await poll_fn([&](Context& cx) { return socket.poll_flush(cx); });
  }
  co_return true;
}

Async<bool> plain_writes(R::TcpStream stream, const std::vector<std::uint8_t>& frame) {
  for (std::uint32_t id = 0; id < kFrames; ++id) {
    std::span<const std::uint8_t> rest(frame);
    while (!rest.empty()) {
      auto written = co_await poll_fn([&](Context& cx) { return stream.poll_write(cx, rest); });
      if (!written.ok() || *written == 0) co_return false;
      rest = rest.subspan(*written);
    }
  }
  co_return true;
}

// Seconds for all frames to reach the client, or a negative value when they did not.
Async<double> run_once(bool ours) {
  static const auto data = payload();
  static const auto frame = korvalen_core::i2cp::I2cpMessageBuilder::message_payload(1, 0, data);
  const std::size_t total = static_cast<std::size_t>(kFrames) * frame.size();
  auto listener = R::TcpListener::try_bind(
      korvalen_base::net::SocketAddr(korvalen_base::net::IpAddr::loopback_v4(), 0));
  if (!listener.ok()) co_return -1.0;
  const auto port = listener.value().local_address()->port();
  std::size_t received = 0;
  std::thread reader([port, total, &received] {
    int fd = connect_to(port);
    std::vector<char> block(1 << 16);
    while (received < total) {
      const auto n = ::recv(fd, block.data(), block.size(), 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto accepted = co_await poll_fn([&](Context& cx) { return listener.value().poll_accept(cx); });
  if (!accepted) {
    reader.join();
    co_return -1.0;
  }
  const auto start = Clock::now();
  const bool sent = ours ? co_await through_socket(std::move(accepted->first), data)
                         : co_await plain_writes(std::move(accepted->first), frame);
  reader.join();
  if (!sent || received != total) co_return -1.0;
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_MessagePayloadsThroughSocket(benchmark::State& state) {
  korvalen_runtime::runtime::Executor executor(2);
  double ours = 0;
  double plain = 0;
  bool failed = false;
  bool ours_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool mine = (turn == 0) == ours_first;
      auto seconds = executor.block_on(run_once(mine));
      if (!seconds || *seconds < 0) failed = true;
      (mine ? ours : plain) += seconds.value_or(0);
    }
    ours_first = !ours_first;
  }
  // Throughput through the socket as a share of the plain loop's.
  state.counters["ratio"] = failed ? 0.0 : plain / ours;
  state.counters["goal_min"] = 0.5;
  state.SetLabel("1 KiB MessagePayloads through I2cpSocket vs a plain write loop");
}
BENCHMARK(BM_MessagePayloadsThroughSocket)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
