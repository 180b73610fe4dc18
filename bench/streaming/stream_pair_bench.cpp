// Two ActiveStreams on the production runtime, their clients on loopback TCP connections and
// their packets carried by a lossless in-memory link, against a plain task copying the same data
// between two loopback TCP connections, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "korvalen-base/task/async.hpp"
#include "korvalen-core/destination/routing_path/manager.hpp"
#include "korvalen-core/sam/protocol/streaming/stream/active.hpp"
#include "korvalen-core/sam/protocol/streaming/tests/packet_fixtures.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace {

using namespace korvalen_core::sam::protocol::streaming;
using namespace korvalen_core::sam::protocol::streaming::testing;
using R = korvalen_runtime::runtime::AsyncRuntime;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::poll_fn;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kTransfer = 8 * 1024 * 1024;

// The two ends of one loopback connection: `client` is the end that connected, `server` the end
// that was accepted.
struct Pair {
  R::TcpStream client;
  R::TcpStream server;
};

Async<std::optional<Pair>> connected_pair() {
  // Port 0 lets the system pick a free port, which `local_address` then supplies for the connect.
  auto listener = co_await R::TcpListener::bind(SocketAddr(IpAddr::loopback_v4(), 0));
  if (!listener) co_return std::nullopt;
  // Connecting can finish before anything is accepted, because the kernel completes the handshake
  // for a listening socket. That is why the two steps can be awaited one after the other.
  auto client = co_await R::TcpStream::connect(*listener->local_address());
  if (!client) co_return std::nullopt;
  auto accepted = co_await poll_fn([&](Context& cx) { return listener->poll_accept(cx); });
  if (!accepted) co_return std::nullopt;
  co_return Pair{std::move(*client), std::move(accepted->first)};
}

// Writes `n` bytes, then ends its side.
Async<void> write_then_close(R::TcpStream stream, std::size_t n) {
  std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
  std::size_t sent = 0;
  while (sent < n) {
    // The last chunk is cut to what remains, so exactly `n` bytes are sent and the reader's count
    // can be compared for equality.
    const auto len = std::min(chunk.size(), n - sent);
    auto written = co_await poll_fn(
        [&](Context& cx) { return stream.poll_write(cx, std::span<const std::uint8_t>(chunk).first(len)); });
    if (!written.ok() || *written == 0) co_return;
    // A write may take only part of the chunk. The next one starts again at the chunk's beginning,
    // which is harmless because every byte is the same.
    sent += *written;
  }
  (void)co_await poll_fn([&](Context& cx) { return stream.poll_close(cx); });
  // Kept open until the peer is done: the stream is still reading what was written.
  std::vector<std::uint8_t> sink(1024);
  for (;;) {
    auto n_read = co_await poll_fn([&](Context& cx) { return stream.poll_read(cx, sink); });
    if (!n_read.ok() || *n_read == 0) co_return;
  }
}

// Reads until `n` bytes have come; the number read.
Async<std::size_t> read_bytes(R::TcpStream& stream, std::size_t n) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::size_t got = 0;
  while (got < n) {
    auto read = co_await poll_fn([&](Context& cx) { return stream.poll_read(cx, buffer); });
    // An error or an early end stops the loop with a short count. Callers compare it with
    // kTransfer to tell a broken transfer from a complete one.
    if (!read.ok() || *read == 0) break;
    got += *read;
  }
  co_return got;
}

Async<void> copy(R::TcpStream from, R::TcpStream to) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto read = co_await poll_fn([&](Context& cx) { return from.poll_read(cx, buffer); });
    if (!read.ok() || *read == 0) co_return;
    std::size_t at = 0;
    // The whole buffer is written out before the next read overwrites it. If 65,536 bytes were
    // read and the first write takes 40,000, the next one offers the remaining 25,536 from offset
    // 40,000.
    while (at < *read) {
      auto written = co_await poll_fn([&](Context& cx) {
        return to.poll_write(cx, std::span<const std::uint8_t>(buffer).subspan(at, *read - at));
      });
      if (!written.ok() || *written == 0) co_return;
      at += *written;
    }
  }
}

// The lossless link of one direction; the inbound stream's SYN answer is taken, as the stream
// manager takes it.
Async<void> relay(korvalen_base::task::Receiver<OutboundPacket> from,
                  korvalen_base::task::Sender<ActiveStreamCommand> to) {
  for (;;) {
    auto packet = co_await from.recv();
    if (!packet) co_return;
    auto header = Packet::peek(packet->packet);
    // Only a packet whose header parses and carries the SYN flag is held back. One that cannot be
    // peeked is still passed on, leaving the stream to judge it.
    if (header && header->flags.synchronize()) continue;
    // Built before the co_await: g++ 12 mishandles an aggregate temporary inside one.
    ActiveStreamCommand command{ActiveStreamCommand::Packet{std::move(packet->packet)}};
    auto send = to.send(std::move(command));
    // Awaiting the send makes the relay wait for room when the command channel is full, so a slow
    // stream holds the link back and no packet is dropped.
    auto refused = co_await send;
    if (refused) co_return;
  }
}

// The task owns the stream and polls it until it finishes, after which the stream is destroyed
// along with the coroutine.
Async<void> drive(std::unique_ptr<ActiveStream<R>> stream) {
  (void)co_await poll_fn([&](Context& cx) { return stream->poll(cx); });
}

korvalen_core::destination::routing_path::LeaseSetQueryOutcome leases_from(std::uint32_t base) {
  std::array<std::uint8_t, 32> gateway{};
  gateway.fill(9);
  std::vector<korvalen_core::primitives::Lease> out;
  // Three leases on one gateway with consecutive tunnel ids, so a base of 200 gives 200, 201 and
  // 202. They expire an hour from now, well beyond the length of a transfer.
  for (std::uint32_t i = 0; i < 3; ++i) {
    out.push_back(korvalen_core::primitives::Lease{korvalen_core::primitives::RouterId::from(gateway),
                                                   korvalen_core::primitives::TunnelId(base + i),
                                                   R::time_since_epoch() + 3600s});
  }
  return korvalen_core::destination::routing_path::LeaseSetQueryOutcome(std::move(out));
}

using Manager = korvalen_core::destination::routing_path::RoutingPathManager<R>;

// Seconds for kTransfer bytes from client A through both streams to client B.
Async<double> through_streams(std::vector<std::unique_ptr<Manager>>& managers) {
  // Data goes from `a->client` to `a->server`, which stream 0 reads, then over the relay to stream
  // 1, which writes to `b->server`, and is counted at `b->client`. Index 0 is the outbound side
  // and index 1 the inbound side throughout.
  auto a = co_await connected_pair();
  auto b = co_await connected_pair();
  if (!a || !b) co_return 0;
  const auto key_a = signing_key(0xa1);
  const auto key_b = signing_key(0xb2);
  const korvalen_core::primitives::Destination dest[2] = {destination_of(key_a), destination_of(key_b)};
  const korvalen_core::crypto::SigningPrivateKey* keys[2] = {&key_a, &key_b};
  std::optional<R::TcpStream> sockets[2] = {std::move(a->server), std::move(b->server)};
  korvalen_base::task::Sender<ActiveStreamCommand> commands[2];
  std::optional<korvalen_base::task::Receiver<OutboundPacket>> sent[2];
  std::unique_ptr<ActiveStream<R>> streams[2];
  constexpr std::uint32_t kOutboundId = 0x5151;
  std::uint32_t inbound_id = 0;
  // The inbound stream is built first because the outbound one needs its `send_stream_id()`. In
  // the other order the outbound context would be given an `inbound_id` of 0.
  for (int i : {1, 0}) {
    // The managers are stored with the caller because the spawned streams work through handles
    // taken from them and may still be running when this coroutine returns.
    managers.push_back(std::make_unique<Manager>(
        dest[i].id(), std::vector<korvalen_core::primitives::TunnelId>{korvalen_core::primitives::TunnelId(100 + i)}));
    // Each manager learns the other side's leases before a handle to that destination is taken
    // below, so the stream starts with a path to send on. Side 1 gets tunnel ids from 210, side 0
    // from 200.
    managers.back()->on_lease_set_query_result(dest[1 - i].id(), leases_from(200 + 10 * i));
    auto [command_tx, command_rx] = korvalen_base::task::channel<ActiveStreamCommand>(kStreamCommandCapacity);
    auto [sent_tx, sent_rx] = korvalen_base::task::channel<OutboundPacket>(kOutboundQueueCapacity);
    commands[i] = std::move(command_tx);
    sent[i].emplace(std::move(sent_rx));
    // The last field is the id chosen by the other side: the inbound stream gets kOutboundId, and
    // the outbound stream gets the id read from the inbound one.
    StreamContext context{dest[i],
                          std::move(command_rx),
                          std::move(sent_tx),
                          dest[i].id(),
                          dest[1 - i].id(),
                          *keys[i],
                          i == 1 ? kOutboundId : inbound_id};
    StreamKind kind =
        i == 1 ? StreamKind{StreamKind::Inbound{{}}} : StreamKind{StreamKind::Outbound{{}, kOutboundId, 0, 0}};
    streams[i] = std::make_unique<ActiveStream<R>>(std::move(*sockets[i]), std::nullopt, std::move(context),
                                                   std::move(kind), managers.back()->handle(dest[1 - i].id()));
    if (i == 1) inbound_id = streams[i]->send_stream_id();
  }
  // The link is crossed: what stream 0 sends becomes a command for stream 1, and the reverse. Both
  // relays are spawned before the streams.
  R::spawn(relay(std::move(*sent[0]), commands[1]));
  R::spawn(relay(std::move(*sent[1]), commands[0]));
  // Connections, keys and streams are ready by now, so the time covers only the running streams
  // and the transfer.
  const auto start = Clock::now();
  R::spawn(drive(std::move(streams[0])));
  R::spawn(drive(std::move(streams[1])));
  R::spawn(write_then_close(std::move(a->client), kTransfer));
  const auto got = co_await read_bytes(b->client, kTransfer);
  const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // 0 stands for a failed transfer, as it does when a connection cannot be made, and the benchmark
  // checks for it before dividing.
  co_return got == kTransfer ? seconds : 0;
}

// The same transfer with the streams and relays replaced by one copy task. It still uses two
// loopback connections and the same writer and reader, so the difference in time comes from what
// lies between the sockets.
Async<double> through_copy() {
  auto a = co_await connected_pair();
  auto b = co_await connected_pair();
  if (!a || !b) co_return 0;
  const auto start = Clock::now();
  R::spawn(copy(std::move(a->server), std::move(b->client)));
  R::spawn(write_then_close(std::move(a->client), kTransfer));
  const auto got = co_await read_bytes(b->server, kTransfer);
  const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return got == kTransfer ? seconds : 0;
}

void BM_StreamPairThroughput(benchmark::State& state) {
  double streams_s = 0, copy_s = 0;
  for (auto _ : state) {
    // Executor and managers are new in each iteration, and both transfers run on that executor one
    // after the other.
    korvalen_runtime::runtime::Executor executor(2);
    std::vector<std::unique_ptr<Manager>> managers;
    const auto ours = executor.block_on(through_streams(managers));
    const auto plain = executor.block_on(through_copy());
    // Returning here leaves the counters unset and keeps a zero time out of the divisions below.
    if (!ours || !plain || *ours == 0 || *plain == 0) {
      state.SkipWithError("a transfer did not complete");
      return;
    }
    streams_s += *ours;
    copy_s += *plain;
  }
  // Megabytes are 10^6 bytes here. Two iterations move 16,777,216 bytes, so a summed time of 0.1 s
  // would show as about 168.
  state.counters["streams_MBps"] =
      static_cast<double>(kTransfer) * static_cast<double>(state.iterations()) / streams_s / 1e6;
  state.counters["copy_MBps"] = static_cast<double>(kTransfer) * static_cast<double>(state.iterations()) / copy_s / 1e6;
  // Both sides move the same number of bytes, so the ratio of times is also the ratio of
  // throughputs: 0.3 means the streams reach 30% of the plain copy's speed.
  state.counters["ratio"] = copy_s / streams_s;
  state.counters["goal_min"] = 0.3;
  state.SetLabel("two streams over loopback clients vs a plain loopback copy task");
}
BENCHMARK(BM_StreamPairThroughput)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
