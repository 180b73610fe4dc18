// In-memory UDP: delay, loss by drop rate and by faults, truncation, unclaimed datagrams.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "korvalen-util/sim/sim_runtime.hpp"
#include "korvalen-util/sim/simulation.hpp"
#include "korvalen-util/task/async.hpp"

using namespace std::chrono_literals;
using korvalen_util::net::IpAddr;
using korvalen_util::net::SocketAddr;
using korvalen_util::sim::Host;
using korvalen_util::sim::LinkConfig;
using korvalen_util::sim::SimRuntime;
using korvalen_util::sim::SimUdpSocket;
using korvalen_util::sim::Simulation;
using korvalen_util::task::Async;
using korvalen_util::task::Context;
using korvalen_util::task::poll_fn;

namespace {

const IpAddr kA = IpAddr::v4(10, 0, 0, 1);
const IpAddr kB = IpAddr::v4(10, 0, 0, 2);

// Comparing whole arrivals, time included, lets a test check that two runs match to the
// nanosecond.
struct Arrival {
  std::size_t size;
  SocketAddr from;
  std::int64_t at_ns;
  bool operator==(const Arrival&) const = default;
};

// Receives on `socket` into `out` until the task is dropped.
Async<void> collect(SimUdpSocket& socket, std::size_t buffer, std::vector<Arrival>& out) {
  std::vector<std::uint8_t> buf(buffer);
  for (;;) {
    auto got = co_await poll_fn([&](Context& cx) { return socket.poll_recv_from(cx, buf); });
    if (!got) continue;
    out.push_back(Arrival{got->first, got->second, SimRuntime::now().since_start().count()});
  }
}

// Sends `count` datagrams of `size` bytes to `target`, `gap` apart; how many were accepted.
Async<int> send_many(SimUdpSocket& socket, SocketAddr target, int count, std::size_t size, std::chrono::milliseconds gap) {
  std::vector<std::uint8_t> payload(size, 0x42);
  int accepted = 0;
  for (int i = 0; i < count; ++i) {
    auto sent = co_await poll_fn([&](Context& cx) { return socket.poll_send_to(cx, payload, target); });
    // Counts what the socket took, not what arrived: a datagram lost on the way still counts, a
    // refused one does not.
    if (sent && *sent == size) ++accepted;
    if (gap.count() > 0) co_await SimRuntime::delay(gap);
  }
  co_return accepted;
}

// Members are built in order, so the simulation exists before its hosts and the hosts before their
// sockets, and teardown runs in reverse. The link is set last, in the constructor body, before any
// datagram is sent.
struct Pair {
  explicit Pair(std::uint64_t seed, LinkConfig link) : sim(seed) { sim.set_default_link(link); }
  Simulation sim;
  Host& a = sim.add_host(kA);
  Host& b = sim.add_host(kB);
  // The outer optional is block_on's and the inner one the bind's. Port 0 leaves the choice of
  // port to the bind, so tests read it back through local_address().
  SimUdpSocket sa = std::move(**a.block_on(SimUdpSocket::bind(SocketAddr(kA, 0))));
  SimUdpSocket sb = std::move(**b.block_on(SimUdpSocket::bind(SocketAddr(IpAddr::unspecified_v4(), 9000))));
};

}  // namespace

TEST(SimUdp, DatagramsArriveAfterTheLinkDelayWithTheSendersAddress) {
  Pair p(1, LinkConfig{.latency = 30ms});
  std::vector<Arrival> got;
  p.b.spawn(collect(p.sb, 100, got));
  auto accepted = p.a.block_on(send_many(p.sa, SocketAddr(kB, 9000), 3, 64, 5ms));
  EXPECT_EQ(accepted, 3);
  // Sending ends at 15 ms, after the third gap, while the first datagram is due at 30 ms; the
  // extra run lets all three land.
  p.sim.run_for(1s);
  const SocketAddr from = *p.sa.local_address();
  EXPECT_EQ(from.ip(), kA);
  // Sent at 0, 5 and 10 ms, each plus 30 ms of latency.
  EXPECT_EQ(got, (std::vector<Arrival>{{64, from, 30'000'000}, {64, from, 35'000'000}, {64, from, 40'000'000}}));
}

// Loss and jitter both come from the seeded generator, so one seed must reproduce the same
// arrivals at the same times, and another seed must not.
TEST(SimUdp, DropRateLosesAShareOfDatagramsTheSameWayForTheSameSeed) {
  auto received = [](std::uint64_t seed) {
    Pair p(seed, LinkConfig{.latency = 1ms, .jitter = 4ms, .drop_rate = 0.3});
    std::vector<Arrival> got;
    p.b.spawn(collect(p.sb, 2048, got));
    EXPECT_EQ(p.a.block_on(send_many(p.sa, SocketAddr(kB, 9000), 1000, 100, 1ms)), 1000);
    p.sim.run_for(1s);
    return got;
  };
  const auto first = received(5);
  // About 700 of 1000 should survive a drop rate of 0.3. The standard deviation is near 14.5, so
  // the bounds leave almost seven of them on either side.
  EXPECT_GT(first.size(), 600u);
  EXPECT_LT(first.size(), 800u);
  EXPECT_EQ(received(5), first);
  EXPECT_NE(received(6), first);
}

TEST(SimUdp, FaultsAndMissingReceiversLoseDatagramsSilently) {
  struct Case {
    const char* name;
    void (*fault)(Pair&);
    std::uint16_t port;
  };
  const Case cases[] = {
      {"link dropped", [](Pair& p) { p.sim.drop_link(kA, kB); }, 9000},
      {"receiver stopped answering", [](Pair& p) { p.b.stop_answering(); }, 9000},
      {"nobody bound at the port", [](Pair&) {}, 9001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(1, LinkConfig{});
    // The fault comes after both sockets are bound and before the first send, so it affects
    // delivery only.
    c.fault(p);
    std::vector<Arrival> got;
    p.b.spawn(collect(p.sb, 100, got));
    // The sender gets no sign of the loss: all 10 sends are accepted although nothing arrives.
    EXPECT_EQ(p.a.block_on(send_many(p.sa, SocketAddr(kB, c.port), 10, 10, 0ms)), 10) << "sending never fails";
    p.sim.run_for(1s);
    EXPECT_TRUE(got.empty());
  }
}

TEST(SimUdp, LongDatagramsAreCutToTheBufferAndOversizedOnesRefused) {
  Pair p(1, LinkConfig{});
  std::vector<Arrival> got;
  p.b.spawn(collect(p.sb, 16, got));
  EXPECT_EQ(p.a.block_on(send_many(p.sa, SocketAddr(kB, 9000), 1, 100, 0ms)), 1);
  // One byte over the limit is refused at the sender, so only the 100-byte datagram arrives, cut
  // to the collector's 16-byte buffer.
  EXPECT_EQ(p.a.block_on(send_many(p.sa, SocketAddr(kB, 9000), 1, SimUdpSocket::kMaxDatagram + 1, 0ms)), 0);
  p.sim.run_for(1s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size, 16u);
}
