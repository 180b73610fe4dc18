// What each simulated host brings of its own: a wall clock offset, an uplink and an MTU, a
// random stream that other hosts do not disturb; and what UDP links add: burst loss and duplicated datagrams, reproducible for a seed.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-runtime/sim/tests/stream_helpers.hpp"

using namespace std::chrono_literals;
using namespace korvalen_runtime::sim::testing;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_runtime::sim::BurstLoss;
using korvalen_runtime::sim::Host;
using korvalen_runtime::sim::LinkConfig;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::SimUdpSocket;
using korvalen_runtime::sim::Simulation;
using Duration = korvalen_base::task::Duration;

namespace {

const IpAddr kA = IpAddr::v4(10, 0, 0, 1);
const IpAddr kB = IpAddr::v4(10, 0, 0, 2);
const IpAddr kC = IpAddr::v4(10, 0, 0, 3);

// Sends `count` datagrams of `size` bytes (the first 4 carry the sequence number) to `to`, one
// every millisecond.
Async<void> send_numbered(SocketAddr to, std::size_t count, std::size_t size, Duration gap = 1ms) {
  auto socket = co_await SimUdpSocket::bind(SocketAddr(IpAddr::unspecified_v4(), 0));
  std::vector<std::uint8_t> datagram(size);
  for (std::uint32_t i = 0; i < count; ++i) {
    for (int b = 0; b < 4 && b < static_cast<int>(size); ++b) datagram[b] = static_cast<std::uint8_t>(i >> (8 * b));
    co_await poll_fn([&](Context& cx) { return socket->poll_send_to(cx, datagram, to); });
    if (gap.count() > 0) co_await SimRuntime::delay(gap);
  }
}

struct Received {
  std::vector<std::uint32_t> sequence;          // in arrival order
  std::vector<Duration> at;                     // virtual arrival times
};

Async<void> receive_numbered(std::uint16_t port, std::shared_ptr<Received> out) {
  auto socket = co_await SimUdpSocket::bind(SocketAddr(IpAddr::unspecified_v4(), port));
  std::vector<std::uint8_t> buf(70'000);
  for (;;) {
    auto got = co_await poll_fn([&](Context& cx) { return socket->poll_recv_from(cx, buf); });
    if (!got) co_return;
    std::uint32_t n = 0;
    for (int b = 0; b < 4 && b < static_cast<int>(got->first); ++b) n |= std::uint32_t{buf[b]} << (8 * b);
    out->sequence.push_back(n);
    out->at.push_back(SimRuntime::now().since_start());
  }
}

}  // namespace

TEST(HostFeatures, EachHostSeesTheWallClockWithItsOwnOffset) {
  Simulation sim(1);
  Host& ahead = sim.add_host(kA);
  Host& behind = sim.add_host(kB);
  Host& exact = sim.add_host(kC);
  ahead.set_clock_offset(90s);
  behind.set_clock_offset(-30s);
  sim.run_for(5s);
  auto wall = [](Host& h) { return *h.block_on([]() -> Async<Duration> { co_return SimRuntime::time_since_epoch(); }()); };
  const Duration reference = wall(exact);
  EXPECT_EQ(wall(ahead) - reference, 90s);
  EXPECT_EQ(wall(behind) - reference, -30s);
  EXPECT_EQ(sim.block_on([]() -> Async<Duration> { co_return SimRuntime::time_since_epoch(); }()), reference);
}

TEST(HostFeatures, DatagramsAboveEitherEndsMtuAreDropped) {
  struct Case {
    std::size_t payload;
    bool delivered;
  };
  // A's MTU is 1280, B's 1500: the path carries 1280-byte IP packets (28 bytes of IPv4 and UDP
  // headers), both ways.
  const Case cases[] = {{1, true}, {1252, true}, {1253, false}, {1472, false}, {9000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    for (bool a_sends : {true, false}) {
      Simulation sim(2);
      Host& a = sim.add_host(kA);
      Host& b = sim.add_host(kB);
      a.set_mtu(1280);
      b.set_mtu(1500);
      auto got = std::make_shared<Received>();
      Host& receiver = a_sends ? b : a;
      receiver.spawn(receive_numbered(9000, got));
      sim.run_for(1ms);
      (a_sends ? a : b).spawn(send_numbered(SocketAddr(receiver.ip(), 9000), 1, c.payload));
      sim.run_for(1s);
      EXPECT_EQ(got->sequence.size(), c.delivered ? 1u : 0u);
    }
  }
  // Loopback does not leave the host.
  Simulation sim(2);
  Host& a = sim.add_host(kA);
  a.set_mtu(576);
  auto got = std::make_shared<Received>();
  a.spawn(receive_numbered(9000, got));
  sim.run_for(1ms);
  a.spawn(send_numbered(SocketAddr(IpAddr::loopback_v4(), 9000), 1, 4000));
  sim.run_for(1s);
  EXPECT_EQ(got->sequence.size(), 1u);
}

TEST(HostFeatures, TheUplinkIsSharedByEverythingTheHostSends) {
  Simulation sim(3);
  sim.set_default_link({.latency = 5ms});
  Host& a = sim.add_host(kA);
  Host& b = sim.add_host(kB);
  Host& c = sim.add_host(kC);
  a.set_uplink(100'000);  // 1,000 bytes take 10 ms
  auto at_b = std::make_shared<Received>();
  auto at_c = std::make_shared<Received>();
  b.spawn(receive_numbered(9000, at_b));
  c.spawn(receive_numbered(9000, at_c));
  sim.run_for(1ms);
  const Duration start = sim.elapsed();
  // 10 datagrams to each peer at once; 1,000 bytes each on the wire.
  a.spawn(send_numbered(SocketAddr(kB, 9000), 10, 1000 - 28, Duration(0)));
  a.spawn(send_numbered(SocketAddr(kC, 9000), 10, 1000 - 28, Duration(0)));
  sim.run_for(1s);
  ASSERT_EQ(at_b->at.size(), 10u);
  ASSERT_EQ(at_c->at.size(), 10u);
  const Duration last = std::max(at_b->at.back(), at_c->at.back()) - start;
  // 20 packets of 972 payload bytes through one 100 kB/s uplink, then 5 ms of latency.
  EXPECT_GE(last, 194ms + 5ms);
  EXPECT_LE(last, 196ms + 5ms);
  EXPECT_LT(at_b->at.front() - start, 20ms);
}

// Loss runs of a Gilbert-Elliott link against independent loss of the same mean rate.
TEST(HostFeatures, BurstLossComesInRunsOfTheConfiguredMeanLength) {
  struct Case {
    const char* name;
    LinkConfig link;
    double loss_low, loss_high;  // share of datagrams lost
    double run_low, run_high;    // mean length of a run of consecutive losses
  };
  // Stationary share of the bad state: 0.05 / (0.05 + 0.25) = 1/6; mean bad run 1 / 0.25 = 4.
  const Case cases[] = {
      {"bursty", {.latency = 1ms, .burst = BurstLoss{.to_bad = 0.05, .to_good = 0.25, .loss_when_bad = 1.0}},
       0.14, 0.19, 3.4, 4.6},
      {"independent", {.latency = 1ms, .drop_rate = 1.0 / 6}, 0.15, 0.18, 1.1, 1.3},
  };
  constexpr std::size_t kCount = 20'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](std::uint64_t seed) {
      Simulation sim(seed);
      sim.set_default_link(c.link);
      Host& a = sim.add_host(kA);
      Host& b = sim.add_host(kB);
      auto got = std::make_shared<Received>();
      b.spawn(receive_numbered(9000, got));
      sim.run_for(1ms);
      a.spawn(send_numbered(SocketAddr(kB, 9000), kCount, 64));
      sim.run_for(std::chrono::seconds(kCount / 1000 + 2));
      return got->sequence;
    };
    const auto sequence = run(77);
    EXPECT_EQ(run(77), sequence) << "the same seed loses the same datagrams";
    EXPECT_NE(run(78), sequence);
    std::vector<bool> arrived(kCount, false);
    for (auto n : sequence) arrived[n] = true;
    std::size_t lost = 0, runs = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (arrived[i]) continue;
      ++lost;
      if (i == 0 || arrived[i - 1]) ++runs;
    }
    const double share = static_cast<double>(lost) / kCount;
    const double mean_run = runs == 0 ? 0.0 : static_cast<double>(lost) / static_cast<double>(runs);
    EXPECT_GE(share, c.loss_low);
    EXPECT_LE(share, c.loss_high);
    EXPECT_GE(mean_run, c.run_low);
    EXPECT_LE(mean_run, c.run_high);
  }
}

TEST(HostFeatures, DuplicatedDatagramsArriveTwiceAndNothingIsLost) {
  Simulation sim(4);
  sim.set_default_link({.latency = 10ms, .jitter = 5ms, .duplicate_rate = 0.3});
  Host& a = sim.add_host(kA);
  Host& b = sim.add_host(kB);
  auto got = std::make_shared<Received>();
  b.spawn(receive_numbered(9000, got));
  sim.run_for(1ms);
  constexpr std::size_t kCount = 5000;
  a.spawn(send_numbered(SocketAddr(kB, 9000), kCount, 32));
  sim.run_for(10s);
  std::map<std::uint32_t, int> copies;
  for (auto n : got->sequence) ++copies[n];
  EXPECT_EQ(copies.size(), kCount);
  std::size_t twice = 0;
  for (const auto& [n, k] : copies) {
    EXPECT_LE(k, 2);
    if (k == 2) ++twice;
  }
  EXPECT_GE(twice, kCount * 27 / 100);
  EXPECT_LE(twice, kCount * 33 / 100);
}

TEST(HostFeatures, AddingAHostLeavesTheOtherHostsAndLinksDrawingTheSame) {
  // The draws of A and B's tasks and the losses on A -> B, with and without a third host that
  // draws and sends to B as well (added between the two).
  auto run = [](bool with_c) {
    Simulation sim(12);
    sim.set_default_link({.latency = 2ms, .jitter = 1ms, .drop_rate = 0.3});
    Host& a = sim.add_host(kA);
    if (with_c) sim.add_host(kC);
    Host& b = sim.add_host(kB);
    std::vector<std::uint64_t> draws;
    auto draw = [&](Host& h) { return *h.block_on([]() -> Async<std::uint64_t> { co_return SimRuntime::random_u64(); }()); };
    auto got = std::make_shared<Received>();
    b.spawn(receive_numbered(9000, got));
    sim.run_for(1ms);
    if (with_c) {
      draw(*sim.host(kC));
      sim.host(kC)->spawn(send_numbered(SocketAddr(kB, 9001), 200, 16));
    }
    draws.push_back(draw(a));
    draws.push_back(draw(b));
    a.spawn(send_numbered(SocketAddr(kB, 9000), 200, 16));
    sim.run_for(2s);
    draws.push_back(draw(a));
    return std::make_pair(draws, got->sequence);
  };
  const auto alone = run(false);
  const auto together = run(true);
  EXPECT_EQ(alone.first, together.first);
  EXPECT_EQ(alone.second, together.second);
  EXPECT_LT(alone.second.size(), 180u);
  EXPECT_NE(alone.first[0], alone.first[1]) << "hosts draw from streams of their own";
}
