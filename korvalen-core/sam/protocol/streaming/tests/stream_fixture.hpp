/*
 * Drives one stream from both ends in simulated time. Bytes from `client_write` come out of
 * `take_sent` as parsed packets, and packets given to `deliver`, `data` or `ack` come back as
 * payload from `client_read`. These helpers only queue or poll, so a test has to run `sim` between
 * feeding the stream and looking at the result. A spawned `StreamDriver` polls the stream and,
 * once it completes, empties the shared pointer and records the time, which `done()` and
 * `completed_at` expose.
 */
#pragma once
// One ActiveStream on the simulated runtime (an in-memory network, no real socket), with the
// test standing in for the remote: the
// stream's client socket is a real simulated TCP connection from another host, its routing path
// handle comes from a real RoutingPathManager (three outbound tunnels, three remote leases), and
// the test reads what the stream hands to its manager and feeds it packets as commands.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvalen-base/task/waker.hpp"
#include "korvalen-core/destination/routing_path/manager.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/builder.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/packet.hpp"
#include "korvalen-core/sam/protocol/streaming/stream/active.hpp"
#include "korvalen-core/sam/protocol/streaming/tests/packet_fixtures.hpp"
#include "korvalen-core/sam/testing/sim_active_stream.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::sam::protocol::streaming::testing {

using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Context;
using korvalen_base::task::Duration;
using korvalen_base::task::Waker;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::SimTcpListener;
using korvalen_runtime::sim::SimTcpStream;
using korvalen_runtime::sim::Simulation;
using Stream = ActiveStream<SimRuntime>;
using Manager = destination::routing_path::RoutingPathManager<SimRuntime>;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The same instant, in seconds, that `take_sent` hands to the parser; keep the two equal.
inline constexpr auto kWallStart = std::chrono::seconds(1'800'000'000);

// For polls made by the test itself, outside any task. Nothing is woken when a pending operation
// becomes ready, so the caller has to poll again. The waker is built first because the context is
// made from it.
inline Context& quiet() {
  static Waker waker = Waker::noop();
  static Context cx(waker);
  return cx;
}

// Polls an ActiveStream owned elsewhere until it completes, then drops it (closing its socket).
struct StreamDriver {
  // Both pointers lead into the fixture, so it must stay at its address while the task can still
  // run.
  std::unique_ptr<Stream>* stream;
  std::optional<Duration>* completed_at;
  korvalen_base::task::Poll<korvalen_base::task::Unit> poll(Context& cx) {
    if (!*stream) return korvalen_base::task::Unit{};
    if ((**stream).poll(cx).is_pending()) return korvalen_base::task::Pending;
    stream->reset();
    *completed_at = SimRuntime::time_since_epoch() - kWallStart;
    return korvalen_base::task::Unit{};
  }
  using Output = korvalen_base::task::Unit;
};

// The leases share one gateway and differ only in tunnel id. Expiry is absolute, the simulated
// time of this call plus `lifetime`, so a set made later also lasts until later.
inline destination::routing_path::LeaseSetQueryOutcome leases(std::initializer_list<std::uint32_t> ids,
                                                              Duration lifetime) {
  std::array<std::uint8_t, 32> gateway{};
  gateway.fill(9);
  std::vector<primitives::Lease> out;
  for (auto id : ids) {
    out.push_back(primitives::Lease{primitives::RouterId::from(gateway), primitives::TunnelId(id),
                                    SimRuntime::time_since_epoch() + lifetime});
  }
  return destination::routing_path::LeaseSetQueryOutcome(std::move(out));
}

struct StreamFixture {
  static constexpr std::uint32_t kRemoteId = 1000;  // the remote's stream id
  static constexpr std::uint32_t kLocalId = 2000;   // ours

  // Declared first because the hosts are created from it. Members are destroyed in reverse order,
  // so it also outlives the sockets, the paths and the stream.
  Simulation sim;
  korvalen_runtime::sim::Host& client_host;
  korvalen_runtime::sim::Host& stream_host;
  // The keys must stay above the destinations, whose initializers read them.
  crypto::SigningPrivateKey local_key = signing_key(1);
  crypto::SigningPrivateKey remote_key = signing_key(2);
  primitives::Destination local = destination_of(local_key);
  primitives::Destination remote = destination_of(remote_key);
  std::unique_ptr<Manager> paths;
  std::optional<SimTcpListener> listener;
  std::optional<SimTcpStream> client;
  korvalen_base::task::Sender<ActiveStreamCommand> commands;
  korvalen_base::task::Receiver<OutboundPacket> sent;
  std::unique_ptr<Stream> stream;
  // Measured from `kWallStart`, so it includes the time the constructor spends on connecting and
  // on its first run.
  std::optional<Duration> completed_at;

  explicit StreamFixture(StreamKind kind = StreamKind{StreamKind::Outbound{{}, kLocalId, 0, 0}},
                         std::optional<Bytes> preamble = std::nullopt, std::uint64_t seed = 35)
      : sim(seed),
        client_host(sim.add_host(IpAddr::v4(10, 0, 0, 1))),
        stream_host(sim.add_host(IpAddr::v4(10, 0, 0, 2))) {
    // Comes before the leases are made, since their expiry is computed from this clock.
    sim.set_wall_clock_start(kWallStart);
    sim.set_default_link({.latency = 1ms});
    paths = std::make_unique<Manager>(
        local.id(), std::vector<primitives::TunnelId>{primitives::TunnelId(100), primitives::TunnelId(101),
                                                      primitives::TunnelId(102)});
    paths->on_lease_set_query_result(remote.id(), leases({7, 8, 9}, 3600s));

    const SocketAddr address(IpAddr::v4(10, 0, 0, 2), 7000);
    // The listener has to be bound before the client dials. The connect then runs to its end
    // before the accept is polled, and the finished connection is picked up afterwards.
    listener = std::move(*stream_host.block_on(SimTcpListener::bind(address)));
    auto dialled = client_host.block_on(SimTcpStream::connect(address));
    client.emplace(std::move(**dialled));
    auto accepted =
        stream_host.block_on(korvalen_base::task::poll_fn([&](Context& cx) { return listener->poll_accept(cx); }));
    // The ends are split crosswise: the stream gets the receiver of the commands and the sender of
    // the packets, and the fixture keeps the other two.
    auto [command_tx, command_rx] = korvalen_base::task::channel<ActiveStreamCommand>(kStreamCommandCapacity);
    auto [sent_tx, sent_rx] = korvalen_base::task::channel<OutboundPacket>(kOutboundQueueCapacity);
    commands = std::move(command_tx);
    sent = std::move(sent_rx);
    StreamContext context{local,    std::move(command_rx), std::move(sent_tx), local.id(), remote.id(), local_key,
                          kRemoteId};
    stream = std::make_unique<Stream>(std::move((*accepted)->first), std::move(preamble), std::move(context),
                                      std::move(kind), paths->handle(remote.id()));
    stream_host.spawn(StreamDriver{&stream, &completed_at});
    // Gives the driver its first polls, so the stream has already started when the test body
    // begins.
    sim.run_for(1ms);
  }

  bool done() const { return !stream; }

  // Everything the stream handed out since the last call, parsed (bytes kept alongside).
  struct Out {
    // `packet` holds views into this buffer. A copied Out would still point at the original's
    // bytes.
    Bytes bytes;
    destination::MessageTarget route;
    Packet packet;
  };
  std::vector<Out> take_sent() {
    std::vector<Out> out;
    for (;;) {
      auto next = sent.try_recv();
      if (!next) break;
      out.push_back(Out{std::move(next.value().packet), std::move(next.value().route), {}});
    }
    // Parsing waits until the vector has stopped growing, so the views are taken from the buffers
    // in their final place.
    for (auto& o : out) o.packet = *Packet::parse(o.bytes, 1'800'000'000);
    return out;
  }

  // A packet from the remote.
  PacketBuilder from_remote(std::uint32_t seq, std::uint32_t ack_through = 0) const {
    // The ids are seen from the remote: it sends to our id, 2000, and receives on its own, 1000.
    // The builder is returned open so that a test can add flags or options.
    PacketBuilder builder;
    builder.with_send_stream_id(kLocalId).with_recv_stream_id(kRemoteId).with_seq_nro(seq).with_ack_through(
        ack_through);
    return builder;
  }
  void deliver(Bytes bytes) { commands.try_send(ActiveStreamCommand{ActiveStreamCommand::Packet{std::move(bytes)}}); }
  // For unsigned packets only, as `build()` ends the process when a signature was requested.
  // Signed ones go through `build_and_sign` and the overload for bytes.
  void deliver(const PacketBuilder& builder) { deliver(builder.build()); }
  void data(std::uint32_t seq, const Bytes& payload) {
    auto b = from_remote(seq);
    b.with_payload(payload);
    deliver(b);
  }
  // Carries sequence number 0 and no payload. For example, `ack(5, {3})` acknowledges everything
  // through 5 except 3.
  void ack(std::uint32_t through, std::vector<std::uint32_t> nacks = {}) {
    auto b = from_remote(0, through);
    b.with_nacks(std::move(nacks));
    deliver(b);
  }

  // The client writes (all of it, the pipe has room) and reads what is there.
  void client_write(const Bytes& bytes) {
    // Polled once; a pending, failed or partial write aborts at once, so a test never goes on with
    // part of its input missing.
    auto written = client->poll_write(quiet(), bytes);
    if (!written.is_ready()) std::abort();  // the pipe has room for what the tests write
    auto n = written.take();
    if (!n.ok() || *n != bytes.size()) std::abort();
  }
  // Reads until nothing more is there for now. A read of zero bytes is an orderly end and an error
  // is a reset; both set `client_ended`, and what arrived before is still returned.
  std::string client_read() {
    std::string out;
    Bytes buf(64 * 1024);
    for (;;) {
      auto n = client->poll_read(quiet(), buf);
      if (n.is_pending()) break;
      auto got = n.take();
      if (!got.ok() || *got == 0) {
        client_ended = true;
        client_reset = !got.ok();
        break;
      }
      out.append(reinterpret_cast<const char*>(buf.data()), *got);
    }
    return out;
  }
  bool client_ended = false;
  bool client_reset = false;  // the end the client read was an error, not the end of the stream
  void client_close() {
    auto closed = client->poll_close(quiet());
    if (!closed.is_ready()) std::abort();
  }
};

// The values wrap at 256: seed 250 gives 250, 1, 8. As 7 is odd, the pattern repeats only every
// 256 bytes, so misplaced data shows unless it is shifted by a multiple of that.
inline Bytes filled(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}
inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace korvalen_core::sam::protocol::streaming::testing
