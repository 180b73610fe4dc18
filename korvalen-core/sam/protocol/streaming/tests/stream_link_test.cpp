// Two ActiveStreams, an outbound one and the inbound one it talks to, joined by a seeded link on
// the simulated runtime (an in-memory network in virtual time, no real socket): each has its
// client on a host of its own, its routing path handle from a RoutingPathManager with three
// outbound tunnels and three remote leases, and the link carries each stream's packets to the
// other's command channel with 30-60 ms of latency, 3% loss, 1% duplicates and reordering by up
// to 80 ms. 10 MiB go each way at once; each client closes once it has read all the other wrote.
// A link that goes dead for good makes both streams give up; their clients must see that as an
// error, not as a clean end after part of the data. A client that half-closes once it has sent
// all must still get all of the other side's data, though part of that is still on the way.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/sam/protocol/streaming/tests/stream_fixture.hpp"

namespace korvalen_core::sam::protocol::streaming {
namespace {

using namespace testing;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;

constexpr std::size_t kTransfer = 10 * 1024 * 1024;

struct LinkSettings {
  Duration min_latency = 30ms;
  Duration max_latency = 60ms;
  std::uint32_t loss_per_10k = 300;
  std::uint32_t duplicate_per_10k = 100;
  std::uint32_t reorder_per_10k = 1000;  // these wait up to 80 ms more
  Duration max_reorder = 80ms;
  // A drop-tail queue in front of the link, as a tunnel hop's channel: each packet is one
  // tunnel message per started 1,000 bytes, the queue holds `queue_messages` of them (0: no
  // queue) and lets one through every `drain_every`; a packet with a message refused is lost.
  std::size_t queue_messages = 0;
  Duration drain_every = 4ms;
  std::optional<Duration> dead_from;  // from then on nothing gets through
};

struct Scenario {
  std::uint64_t seed = 35;
  LinkSettings link;
  std::size_t transfer = kTransfer;  // each way
  std::optional<std::size_t> pause_after;  // the inbound side's client stops reading here
  Duration pause = 120s;
  // The outbound side's client ends its sending half once it has written all, and reads on.
  bool outbound_half_closes = false;
};

// The bytes a client writes: the same for a seed on every run.
Bytes payload_of(std::uint64_t seed, std::size_t len) {
  Bytes out(len);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// A client: writes its bytes, reads everything the other side's client writes (pausing once if
// told), then closes.
struct Client {
  std::optional<SimTcpStream> socket;
  Bytes to_write;
  std::size_t written = 0;
  std::size_t expected = 0;
  std::size_t read = 0;
  std::optional<std::size_t> pause_after;
  Duration pause{0};
  std::optional<SimRuntime::Timer> pause_timer;
  bool paused_once = false;
  bool half_close = false;
  bool write_shut = false;
  Bytes buffer = Bytes(64 * 1024);
  std::unique_ptr<crypto::Sha256> hasher = std::make_unique<crypto::Sha256>();
  std::optional<crypto::Sha256Digest> digest;
  std::optional<Duration> finished_at;
  bool failed = false;
  std::string ended;  // how a failed client's socket ended: "end of stream" or "error"
};

struct ClientTask {
  using Output = Unit;
  Client* client;
  Poll<Unit> poll(Context& cx) {
    auto& c = *client;
    while (c.written < c.to_write.size()) {
      const auto rest = std::span<const std::uint8_t>(c.to_write).subspan(c.written);
      auto n = c.socket->poll_write(cx, rest.first(std::min<std::size_t>(rest.size(), 64 * 1024)));
      if (n.is_pending()) break;
      auto got = n.take();
      if (!got.ok() || *got == 0) {
        c.failed = true;
        c.ended = got.ok() ? "end of stream" : "error";
        return Unit{};
      }
      c.written += *got;
    }
    if (c.half_close && !c.write_shut && c.written == c.to_write.size()) {
      auto closed = c.socket->poll_close(cx);
      if (closed.is_ready()) {
        if (!closed.take().ok()) {
          c.failed = true;
          c.ended = "error";
          return Unit{};
        }
        c.write_shut = true;
      }
    }
    for (;;) {
      if (c.pause_timer) {
        if (c.pause_timer->poll(cx).is_pending()) break;
        c.pause_timer.reset();
      }
      if (c.read == c.expected) break;
      auto n = c.socket->poll_read(cx, c.buffer);
      if (n.is_pending()) break;
      auto got = n.take();
      if (!got.ok() || *got == 0) {
        c.failed = true;
        c.ended = got.ok() ? "end of stream" : "error";
        return Unit{};
      }
      c.hasher->update(std::span<const std::uint8_t>(c.buffer).first(*got));
      c.read += *got;
      if (c.pause_after && !c.paused_once && c.read >= *c.pause_after) {
        c.paused_once = true;
        c.pause_timer.emplace(SimRuntime::timer(c.pause));
      }
    }
    if (c.read == c.expected && c.written == c.to_write.size()) {
      c.digest = c.hasher->finalize();
      c.finished_at = SimRuntime::time_since_epoch() - kWallStart;
      c.socket.reset();
      return Unit{};
    }
    return korvalen_base::task::Pending;
  }
};

// How a stream ended.
struct Finish {
  bool close_sent = false;
  bool close_received = false;
  std::size_t unacked = 0;
  std::size_t pending = 0;
};

struct FinishingDriver {
  using Output = Unit;
  std::unique_ptr<Stream>* stream;
  std::optional<Duration>* completed_at;
  Finish* finish;
  Poll<Unit> poll(Context& cx) {
    if ((**stream).poll(cx).is_pending()) return korvalen_base::task::Pending;
    const auto& s = **stream;
    *finish = Finish{s.close_sent(), s.close_received(), s.num_unacked(), s.num_pending()};
    stream->reset();
    *completed_at = SimRuntime::time_since_epoch() - kWallStart;
    return Unit{};
  }
};

struct Side {
  std::unique_ptr<Manager> paths;
  std::optional<SimTcpListener> listener;
  std::unique_ptr<Stream> stream;
  std::optional<Duration> completed_at;
  Finish finish;
  korvalen_base::task::Sender<ActiveStreamCommand> commands;
  korvalen_base::task::Receiver<OutboundPacket> sent;
  Client client;
  std::set<std::pair<std::uint32_t, std::uint32_t>> paths_used;
  std::size_t max_buffered = 0;
};

// Carries the packets of each side to the other. The SYN answer of the inbound stream is taken
// here, as the stream manager takes it.
struct Relay {
  using Output = Unit;
  Simulation* sim;
  Side* sides[2];
  LinkSettings link;
  std::uint64_t* relayed;
  std::uint64_t* queue_dropped;
  // Per direction: when each message in the queue leaves it, in order.
  std::deque<Duration> leaving[2];

  // The extra delay of a packet through the direction's queue, or none when it is dropped.
  std::optional<Duration> through_queue(int from, std::size_t bytes) {
    if (link.queue_messages == 0) return Duration(0);
    const auto now = sim->elapsed();
    auto& queue = leaving[from];
    while (!queue.empty() && queue.front() <= now) queue.pop_front();
    bool dropped = false;
    for (std::size_t m = 0; m < 1 + bytes / 1000; ++m) {
      if (queue.size() >= link.queue_messages) {
        dropped = true;
        continue;
      }
      queue.push_back((queue.empty() ? now : queue.back()) + link.drain_every);
    }
    if (dropped) {
      ++*queue_dropped;
      return std::nullopt;
    }
    return queue.back() - now;
  }

  Poll<Unit> poll(Context& cx) {
    for (int from = 0; from < 2; ++from) {
      auto& side = *sides[from];
      for (;;) {
        auto next = side.sent.poll_recv(cx);
        if (next.is_pending()) break;
        auto packet = next.take();
        if (!packet) break;
        if (const auto* path = std::get_if<destination::MessageTarget::RoutingPath>(&packet->route.value)) {
          side.paths_used.insert({path->path.inbound.value(), path->path.outbound.value()});
        }
        auto header = Packet::peek(packet->packet);
        if (header && header->flags.synchronize()) continue;
        ++*relayed;
        if (link.dead_from && sim->elapsed() >= *link.dead_from) continue;
        const auto draw = [] { return static_cast<std::uint32_t>(SimRuntime::random_u64() % 10'000); };
        if (draw() < link.loss_per_10k) continue;
        const auto queued = through_queue(from, packet->packet.size());
        if (!queued) continue;
        const int copies = draw() < link.duplicate_per_10k ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
          const auto span = (link.max_latency - link.min_latency).count();
          Duration delay = *queued + link.min_latency + Duration(span > 0 ? SimRuntime::random_u64() % span : 0);
          if (draw() < link.reorder_per_10k) {
            delay += Duration(SimRuntime::random_u64() % link.max_reorder.count());
          }
          auto to = sides[1 - from]->commands;
          sim->at(delay, [to, bytes = packet->packet]() mutable {
            (void)to.try_send(ActiveStreamCommand{ActiveStreamCommand::Packet{std::move(bytes)}});
          });
        }
      }
    }
    return korvalen_base::task::Pending;
  }
};

struct Outcome {
  bool clients_intact = false;
  Duration last_byte{0};
  std::optional<Duration> completed[2];
  Finish finish[2];
  std::size_t max_buffered = 0;
  std::size_t paths_used[2] = {0, 0};
  std::uint64_t relayed = 0;
  std::uint64_t queue_dropped = 0;
  double goodput = 0;  // bytes per second of virtual time, the slower direction
  std::string ended[2];  // how each failed client's socket ended
  std::size_t read[2] = {0, 0};
  std::string trace() const {
    return fmt::format(
        "last byte {} ns, completed {} / {} ns, max buffered {}, paths {} / {}, relayed {}, dropped at the queue {}",
        last_byte.count(), completed[0] ? completed[0]->count() : -1, completed[1] ? completed[1]->count() : -1,
        max_buffered, paths_used[0], paths_used[1], relayed, queue_dropped);
  }
};

Outcome run(const Scenario& scenario) {
  Simulation sim(scenario.seed);
  sim.set_wall_clock_start(kWallStart);
  sim.set_default_link({.latency = 1ms});
  auto& client_a = sim.add_host(IpAddr::v4(10, 0, 1, 1));
  auto& stream_a = sim.add_host(IpAddr::v4(10, 0, 1, 2));
  auto& client_b = sim.add_host(IpAddr::v4(10, 0, 2, 1));
  auto& stream_b = sim.add_host(IpAddr::v4(10, 0, 2, 2));
  korvalen_runtime::sim::Host* client_hosts[2] = {&client_a, &client_b};
  korvalen_runtime::sim::Host* stream_hosts[2] = {&stream_a, &stream_b};

  const auto key_a = signing_key(0xa1);
  const auto key_b = signing_key(0xb2);
  const primitives::Destination dest[2] = {destination_of(key_a), destination_of(key_b)};
  const crypto::SigningPrivateKey* keys[2] = {&key_a, &key_b};

  Side sides[2];
  std::optional<SimTcpStream> stream_sockets[2];
  for (int i = 0; i < 2; ++i) {
    auto& side = sides[i];
    side.paths =
        std::make_unique<Manager>(dest[i].id(), std::vector<primitives::TunnelId>{primitives::TunnelId(100 + 10 * i),
                                                                                  primitives::TunnelId(101 + 10 * i),
                                                                                  primitives::TunnelId(102 + 10 * i)});
    const auto base = static_cast<std::uint32_t>(200 + 10 * (1 - i));
    side.paths->on_lease_set_query_result(dest[1 - i].id(), leases({base, base + 1, base + 2}, 7200s));
    const SocketAddr address(i == 0 ? IpAddr::v4(10, 0, 1, 2) : IpAddr::v4(10, 0, 2, 2), 7000);
    side.listener = std::move(*stream_hosts[i]->block_on(SimTcpListener::bind(address)));
    auto dialled = client_hosts[i]->block_on(SimTcpStream::connect(address));
    side.client.socket.emplace(std::move(**dialled));
    auto accepted = stream_hosts[i]->block_on(
        korvalen_base::task::poll_fn([&](Context& cx) { return side.listener->poll_accept(cx); }));
    stream_sockets[i].emplace(std::move((*accepted)->first));
    side.client.to_write = payload_of(scenario.seed * 2 + static_cast<std::uint64_t>(i), scenario.transfer);
    side.client.expected = scenario.transfer;
  }
  sides[0].client.half_close = scenario.outbound_half_closes;
  sides[1].client.pause_after = scenario.pause_after;
  sides[1].client.pause = scenario.pause;

  // Side 1 accepted side 0's SYN (its stream id 0x5151); side 0 then heard the answer.
  constexpr std::uint32_t kOutboundId = 0x5151;
  std::uint32_t inbound_id = 0;
  for (int i : {1, 0}) {
    auto& side = sides[i];
    auto [command_tx, command_rx] = korvalen_base::task::channel<ActiveStreamCommand>(kStreamCommandCapacity);
    auto [sent_tx, sent_rx] = korvalen_base::task::channel<OutboundPacket>(kOutboundQueueCapacity);
    side.commands = std::move(command_tx);
    side.sent = std::move(sent_rx);
    StreamContext context{dest[i],
                          std::move(command_rx),
                          std::move(sent_tx),
                          dest[i].id(),
                          dest[1 - i].id(),
                          *keys[i],
                          i == 1 ? kOutboundId : inbound_id};
    StreamKind kind =
        i == 1 ? StreamKind{StreamKind::Inbound{{}}} : StreamKind{StreamKind::Outbound{{}, kOutboundId, 0, 0}};
    side.stream = std::make_unique<Stream>(std::move(*stream_sockets[i]), std::nullopt, std::move(context),
                                           std::move(kind), side.paths->handle(dest[1 - i].id()));
    if (i == 1) inbound_id = side.stream->send_stream_id();
  }

  Outcome outcome;
  const auto start = sim.elapsed();
  for (int i = 0; i < 2; ++i) {
    stream_hosts[i]->spawn(FinishingDriver{&sides[i].stream, &sides[i].completed_at, &sides[i].finish});
    client_hosts[i]->spawn(ClientTask{&sides[i].client});
  }
  sim.spawn(Relay{&sim, {&sides[0], &sides[1]}, scenario.link, &outcome.relayed, &outcome.queue_dropped, {}});

  const auto all_done = [&] {
    for (auto& side : sides) {
      if (side.stream) side.max_buffered = std::max(side.max_buffered, side.stream->buffered_bytes());
    }
    const auto client_done = [](const Client& c) { return c.finished_at || c.failed; };
    return !sides[0].stream && !sides[1].stream && client_done(sides[0].client) && client_done(sides[1].client);
  };
  sim.run_until(all_done, 3600s);

  outcome.clients_intact = true;
  for (int i = 0; i < 2; ++i) {
    const auto& reader = sides[i].client;
    const auto expected = crypto::sha256(sides[1 - i].client.to_write);
    outcome.clients_intact = outcome.clients_intact && !reader.failed && reader.digest && *reader.digest == expected;
    if (reader.finished_at) outcome.last_byte = std::max(outcome.last_byte, *reader.finished_at);
    outcome.completed[i] = sides[i].completed_at;
    outcome.finish[i] = sides[i].finish;
    outcome.max_buffered = std::max(outcome.max_buffered, sides[i].max_buffered);
    outcome.paths_used[i] = sides[i].paths_used.size();
    outcome.ended[i] = reader.ended;
    outcome.read[i] = reader.read;
  }
  const auto seconds = std::chrono::duration<double>(outcome.last_byte - start).count();
  outcome.goodput = seconds > 0 ? static_cast<double>(scenario.transfer) / seconds : 0;
  return outcome;
}

void expect_complete(const Outcome& o) {
  EXPECT_TRUE(o.clients_intact);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "outbound stream" : "inbound stream");
    ASSERT_TRUE(o.completed[i]);
    EXPECT_LE(*o.completed[i] - o.last_byte, 90s);
    // Through CLOSE and its reply: our CLOSE acknowledged, or the remote's answered.
    const auto& f = o.finish[i];
    EXPECT_TRUE((f.close_sent && f.unacked == 0 && f.pending == 0) || f.close_received);
  }
  EXPECT_LE(o.max_buffered, 1536u * 1024u);
}

TEST(StreamLink, TenMebibytesEachWayOverALossyLinkWithAClientThatStopsReading) {
  Scenario scenario;
  scenario.pause_after = 3 * 1024 * 1024;
  const auto first = run(scenario);
  expect_complete(first);
  EXPECT_GE(first.paths_used[0], 2u);  // resend rounds moved to other paths
  EXPECT_GE(first.paths_used[1], 2u);
  std::printf("lossy link, client paused 120 s: %s\n", first.trace().c_str());

  // One seed, one trace.
  const auto second = run(scenario);
  EXPECT_EQ(second.trace(), first.trace());
}

// The outbound client half-closes once it has written its 2 MiB, while the other side's 2 MiB
// are still coming over the lossy link: its stream's CLOSE goes out while packets of the other
// direction are missing, and must not acknowledge them, or they are never sent again and the
// client waits for them until its stream gives up.
TEST(StreamLink, AClientThatHalfClosesStillGetsAllOfTheOtherSidesData) {
  Scenario scenario;
  scenario.transfer = 2 * 1024 * 1024;
  scenario.outbound_half_closes = true;
  for (std::uint64_t seed = 30; seed < 50; ++seed) {  // a CLOSE that covered the gaps lost data in 37, 45 and 48
    SCOPED_TRACE(seed);
    scenario.seed = seed;
    const auto outcome = run(scenario);
    expect_complete(outcome);
    EXPECT_EQ(outcome.read[0], scenario.transfer);
  }
}

TEST(StreamLink, StreamsGivingUpOnADeadLinkResetTheirClients) {
  Scenario scenario;
  // Each stream has read all its client wrote, so closing the socket would end it cleanly.
  scenario.transfer = 256 * 1024;
  scenario.link.dead_from = 2s;
  const auto dead = run(scenario);
  EXPECT_FALSE(dead.clients_intact);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "outbound stream" : "inbound stream");
    ASSERT_TRUE(dead.completed[i]);  // given up
    EXPECT_GT(dead.read[i], 0u);
    EXPECT_LT(dead.read[i], scenario.transfer);
    EXPECT_EQ(dead.ended[i], "error");
  }
}

TEST(StreamLink, GoodputAgainstTheWindowBound) {
  Scenario lossless;
  lossless.link.loss_per_10k = 0;
  lossless.link.duplicate_per_10k = 0;
  lossless.link.reorder_per_10k = 0;
  const auto clean = run(lossless);
  expect_complete(clean);
  // 128 packets of 1,812 bytes per round trip of the link (twice the mean latency) plus the
  // 200-ms acknowledgement delay.
  const double round_trip = 2 * 0.045 + 0.2;
  const double bound = 128.0 * 1812.0 / round_trip;
  std::printf("goodput without loss: %.0f B/s, %.2f of the window bound %.0f B/s\n", clean.goodput,
              clean.goodput / bound, bound);
  EXPECT_GE(clean.goodput / bound, 0.6);

  const auto lossy = run(Scenario{});
  expect_complete(lossy);
  std::printf("goodput with 3%% loss: %.0f B/s, %.2f of the window bound\n", lossy.goodput, lossy.goodput / bound);
}

// A stream's burst overflows a tunnel hop's queue of 64 messages and loses its tail, and the
// resend rounds come every 9 s. They must shrink what they send until it fits, or every round
// resends about a whole window into the same queue and loses the same tail again.
TEST(StreamLink, BurstsThroughADropTailQueueConverge) {
  Scenario scenario;
  scenario.transfer = 2 * 1024 * 1024;
  scenario.link = LinkSettings{.min_latency = 250ms, .max_latency = 250ms, .loss_per_10k = 0, .duplicate_per_10k = 0,
                               .reorder_per_10k = 0, .max_reorder = 80ms, .queue_messages = 64, .drain_every = 4ms, .dead_from = std::nullopt};
  const auto outcome = run(scenario);
  expect_complete(outcome);
  EXPECT_GT(outcome.queue_dropped, 0u);
  std::printf("drop-tail queue of 64 messages: %.1f s for 2 MiB each way; %s\n",
              std::chrono::duration<double>(outcome.last_byte).count(), outcome.trace().c_str());
  EXPECT_LE(outcome.last_byte, 75s);
}

}  // namespace
}  // namespace korvalen_core::sam::protocol::streaming
