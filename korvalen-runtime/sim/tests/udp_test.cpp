// In-memory UDP: delay, loss by drop rate and by faults, truncation, unclaimed datagrams.
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/async.hpp"

using namespace std::chrono_literals;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_runtime::sim::Host;
using korvalen_runtime::sim::LinkConfig;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::SimUdpSocket;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::poll_fn;

namespace {

const IpAddr kA = IpAddr::v4(10, 0, 0, 1);
const IpAddr kB = IpAddr::v4(10, 0, 0, 2);

// Equality covers the arrival time as well, so comparing two lists checks timing and order along
// with content.
struct Arrival {
  std::size_t size;
  SocketAddr from;
  std::int64_t at_ns;
  bool operator==(const Arrival&) const = default;
};

// Receives on `socket` into `out` until the task is dropped.
Async<void> collect(SimUdpSocket& socket, std::size_t buffer, std::vector<Arrival>& out) {
  // The buffer's size sets where long datagrams are cut. The socket and the output vector are held
  // by reference and must outlive the task.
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
    // Accepted means the socket took the whole datagram; one lost later in the network still
    // counts.
    if (sent && *sent == size) ++accepted;
    // The pause also follows the last send, so three sends with a 5ms gap take 15ms. A gap of zero
    // sends everything at one instant.
    if (gap.count() > 0) co_await SimRuntime::delay(gap);
  }
  co_return accepted;
}

// Member order matters: the hosts come from the simulation and the sockets from the hosts.
// Destruction runs in reverse, so the sockets unbind while their hosts still exist.
struct Pair {
  // The body runs after the hosts are added and the sockets bound, but before a test sends
  // anything, so the link settings cover all test traffic.
  explicit Pair(std::uint64_t seed, LinkConfig link) : sim(seed) { sim.set_default_link(link); }
  Simulation sim;
  Host& a = sim.add_host(kA);
  Host& b = sim.add_host(kB);
  // The outer optional is block_on's, the inner one the bind's; both must hold a value here. Port
  // 0 lets the host pick the port.
  SimUdpSocket sa = std::move(**a.block_on(SimUdpSocket::bind(SocketAddr(kA, 0))));
  // Bound to the unspecified address, so lookups for kB at port 9000 must find it without an exact
  // address match.
  SimUdpSocket sb = std::move(**b.block_on(SimUdpSocket::bind(SocketAddr(IpAddr::unspecified_v4(), 9000))));
};

}  // namespace

TEST(SimUdp, DatagramsArriveAfterTheLinkDelayWithTheSendersAddress) {
  Pair p(1, LinkConfig{.latency = 30ms});
  std::vector<Arrival> got;
  p.b.spawn(collect(p.sb, 100, got));
  // Sending ends at 15ms, before the first arrival at 30ms, so the run that follows is what
  // delivers the datagrams.
  auto accepted = p.a.block_on(send_many(p.sa, SocketAddr(kB, 9000), 3, 64, 5ms));
  EXPECT_EQ(accepted, 3);
  p.sim.run_for(1s);
  const SocketAddr from = *p.sa.local_address();
  EXPECT_EQ(from.ip(), kA);
  // Sends at 0, 5 and 10ms plus 30ms of latency. The exact values also show that binding took no
  // virtual time.
  EXPECT_EQ(got, (std::vector<Arrival>{{64, from, 30'000'000}, {64, from, 35'000'000}, {64, from, 40'000'000}}));
}

TEST(SimUdp, DropRateLosesAShareOfDatagramsTheSameWayForTheSameSeed) {
  // Builds a new simulation per call, so two calls have only the seed in common.
  auto received = [](std::uint64_t seed) {
    Pair p(seed, LinkConfig{.latency = 1ms, .jitter = 4ms, .drop_rate = 0.3});
    std::vector<Arrival> got;
    p.b.spawn(collect(p.sb, 2048, got));
    // All 1000 are accepted although about 300 get lost: the sender is not told of a drop.
    EXPECT_EQ(p.a.block_on(send_many(p.sa, SocketAddr(kB, 9000), 1000, 100, 1ms)), 1000);
    p.sim.run_for(1s);
    return got;
  };
  const auto first = received(5);
  // A drop rate of 0.3 leaves about 700 of 1000. The standard deviation is near 15, so these
  // bounds leave ample room for another seed.
  EXPECT_GT(first.size(), 600u);
  EXPECT_LT(first.size(), 800u);
  EXPECT_EQ(received(5), first);
  EXPECT_NE(received(6), first);
}

TEST(SimUdp, FaultsAndMissingReceiversLoseDatagramsSilently) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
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
    // Applied after both sockets are bound and before the first send, so each datagram meets the
    // fault.
    c.fault(p);
    std::vector<Arrival> got;
    p.b.spawn(collect(p.sb, 100, got));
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
  // One byte over the limit is refused at the socket, so nothing is sent and nothing counts as
  // accepted.
  EXPECT_EQ(p.a.block_on(send_many(p.sa, SocketAddr(kB, 9000), 1, SimUdpSocket::kMaxDatagram + 1, 0ms)), 0);
  p.sim.run_for(1s);
  // The 84 bytes past the buffer are discarded with their datagram; they do not turn up as a
  // second arrival.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size, 16u);
}

// A batch is that many single sends: the front ones go until one is too big, which is refused
// on its own; reading takes what is queued, in arrival order, up to the batch's room, cut to its
// slots.
TEST(SimUdp, BatchesSendAndReceiveAsManySingleDatagrams) {
  Pair p(1, LinkConfig{});
  const SocketAddr target(kB, 9000);
  const std::vector<std::size_t> sizes{100, 30, SimUdpSocket::kMaxDatagram + 1, 50, 0, 2000};
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<korvalen_base::net::OutgoingDatagram> datagrams;
  // Each payload is filled with its own index, so the first byte of a received datagram tells
  // which one it was.
  for (std::size_t i = 0; i < sizes.size(); ++i) payloads.emplace_back(sizes[i], static_cast<std::uint8_t>(i));
  for (const auto& payload : payloads) datagrams.push_back({payload, target});
  auto outcomes = p.a.block_on([](SimUdpSocket& socket, std::span<const korvalen_base::net::OutgoingDatagram> rest)
                                   -> Async<std::vector<long>> {
    std::vector<long> outcomes;  // datagrams sent per call, -1 for a refused one
    while (!rest.empty()) {
      auto sent = co_await poll_fn([&](Context& cx) { return socket.poll_send_batch(cx, rest); });
      outcomes.push_back(sent ? static_cast<long>(*sent) : -1);
      // Skips what was sent, or just the refused datagram. Either way the span shrinks by at least
      // one, so the loop ends.
      rest = rest.subspan(sent ? *sent : 1);
    }
    co_return outcomes;
  }(p.sa, datagrams));
  // The first call sends indexes 0 and 1 and stops at the oversized one. The second finds that one
  // in front and is refused. The third sends 50, 0 and 2000 bytes.
  EXPECT_EQ(*outcomes, (std::vector<long>{2, -1, 3}));
  // Lets all five datagrams queue up before the first read, so the reads are limited by the
  // batch's room and not by arrival times.
  p.sim.run_for(1s);
  std::vector<std::vector<std::string>> reads;  // "<first byte>:<size>" per read
  p.b.block_on([](SimUdpSocket& socket, const SocketAddr& from, std::vector<std::vector<std::string>>& reads)
                   -> Async<void> {
    korvalen_base::net::DatagramBatch batch(2, 1500);
    // Two slots per batch and five datagrams make exactly three reads; a fourth would wait on an
    // empty queue.
    for (int i = 0; i < 3; ++i) {
      auto got = co_await poll_fn([&](Context& cx) { return socket.poll_recv_batch(cx, batch); });
      if (!got) co_return;
      std::vector<std::string> read;
      for (std::size_t k = 0; k < batch.size(); ++k) {
        const auto bytes = batch.bytes(k);
        // An empty datagram is a real one and takes a slot, but has no first byte to read, so -1
        // stands in for it.
        read.push_back(std::to_string(bytes.empty() ? -1 : bytes[0]) + ":" + std::to_string(bytes.size()));
        if (batch.sender(k) != from) read.back() += " from elsewhere";
      }
      reads.push_back(std::move(read));
    }
  }(p.sb, *p.sa.local_address(), reads));
  // Index 2 is missing because it was refused, and index 5 is cut from 2000 bytes to the 1500 of
  // its slot.
  EXPECT_EQ(reads, (std::vector<std::vector<std::string>>{{"0:100", "1:30"}, {"3:50", "-1:0"}, {"5:1500"}}));
}
