// Three simulated routers exchange a thousand messages of mixed sizes with each peer over UDP
// links, lossless and lossy (loss, jitter, duplicates), in virtual time.

#include <gtest/gtest.h>

#include "korvalen-core/transport/ssu2/tests/exchange.hpp"
#include "korvalen-core/transport/testing/sim_ssu2_session.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

using namespace std::chrono_literals;
using korvalen_runtime::sim::LinkConfig;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Duration;
using Kind = error::TerminationReason::Kind;
using namespace testing;

constexpr Duration kWallStart = std::chrono::seconds(1'700'000'000);
// A whole run covers about 17 seconds of virtual time in exchange() and seven minutes in the idle
// test, so with a day to spare no message expires on the way and expiry cannot explain a missing
// one.
constexpr Duration kExpiration = kWallStart + 24h;
constexpr std::uint32_t kMessages = 1000;
// kMessages has to be a multiple of this: exchange() sends whole rounds, so with 1000 and 30 the
// last round would start at 990 and run on to index 1019, past the series the tests count.
constexpr std::uint32_t kPerRound = 10;

struct World {
  Simulation sim;
  std::array<ExchangeRouter<SimRuntime>, kRouters> routers;
  std::array<korvalen_runtime::sim::Host*, kRouters> hosts{};

  // Builds sessions that are already established: ids and keys come from the exchange helpers, so
  // no handshake runs. The seed drives the simulation, and the options go unchanged to the
  // sessions of all routers.
  World(std::uint64_t seed, const LinkConfig& link, Ssu2SessionOptions options = {}) : sim(seed) {
    sim.set_wall_clock_start(kWallStart);
    sim.set_default_link(link);
    // The addresses are filled in a pass of their own because the second pass reads
    // routers[j].address for peers with a higher index than i.
    for (std::size_t i = 0; i < kRouters; ++i) {
      const auto ip = *korvalen_base::net::IpAddr::parse("10.0.0." + std::to_string(i + 1));
      hosts[i] = &sim.add_host(ip);
      routers[i].address = *korvalen_base::net::SocketAddr::parse(ip.to_string() + ":4000");
    }
    for (std::size_t i = 0; i < kRouters; ++i) {
      auto& router = routers[i];
      // All sessions of router i write to copies of this one sender, and its socket task drains
      // the receiver. Incoming datagrams take the other way, through one channel per peer.
      auto [out_tx, out_rx] = korvalen_base::task::channel<Ssu2Packet>(8192);
      auto [ev_tx, ev_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(4096);
      router.out_tx.emplace(out_tx);
      router.events.emplace(std::move(ev_rx));
      router.handle.add_subsystem(std::move(ev_tx));
      std::map<std::uint64_t, korvalen_base::task::Sender<Ssu2Packet>> routes;
      for (std::size_t j = 0; j < kRouters; ++j) {
        if (j == i) continue;
        auto [in_tx, in_rx] = korvalen_base::task::channel<Ssu2Packet>(256);
        // The key is the id under which router i takes datagrams from j. The context below gets
        // the reverse pair (j, i), which is the key router j uses in its own routes for its
        // session with i; swapping the two would leave datagrams without a route.
        routes.emplace(exchange_connection_id(i, j), std::move(in_tx));
        // Keys belong to a direction, so what i calls recv for peer j is what j calls send for
        // peer i.
        const auto recv = exchange_keys(j, i);
        const auto send = exchange_keys(i, j);
        Ssu2SessionContext context{routers[j].address,     exchange_connection_id(j, i), exchange_intro_key(j),
                                   exchange_router_id(j),  std::move(in_rx),             recv.cipher_key,
                                   recv.header_key,        send.cipher_key,              send.header_key,
                                   std::nullopt,           std::nullopt};
        router.senders[j] = std::make_shared<HandOver<subsystem::MessageSender>>();
        router.ended[j] = std::make_shared<HandOver<TerminationContext>>();
        hosts[i]->spawn(ExchangeSessionTask<SimRuntime>{std::move(context), out_tx, router.handle, options,
                                                        router.senders[j], router.ended[j], std::nullopt});
      }
      hosts[i]->spawn(run_test_socket<SimRuntime>(router.address, std::move(out_rx), std::move(routes),
                                                  exchange_intro_key(i), router.counts));
    }
    // Lets the spawned tasks start and hand over their message senders; send() asserts that the
    // slot is filled.
    sim.run_for(100ms);
  }

  // A failed assertion leaves this method but not its caller, so a loop of sends goes on after a
  // failure. try_send returns something that tests true when the message was not accepted, hence
  // ASSERT_FALSE.
  void send(std::size_t from, std::size_t to, std::uint32_t index) {
    ASSERT_TRUE(routers[from].senders[to]->has_value());
    ASSERT_FALSE((*routers[from].senders[to])->try_send(exchange_message(from, to, index, kExpiration)));
  }

  // Adds to what earlier calls left in received, so calling it once per round still yields totals
  // for the whole run.
  void take(std::array<Received, kRouters>& received) {
    for (std::size_t i = 0; i < kRouters; ++i) take_events(*routers[i].events, i, received[i]);
  }

  // Every router sends the whole series to each peer, a few messages per peer at a time.
  std::array<Received, kRouters> exchange() {
    std::array<Received, kRouters> received;
    for (std::uint32_t first = 0; first < kMessages; first += kPerRound) {
      for (std::size_t i = 0; i < kRouters; ++i) {
        for (std::size_t j = 0; j < kRouters; ++j) {
          if (i == j) continue;
          for (std::uint32_t index = first; index < first + kPerRound; ++index) send(i, j, index);
        }
      }
      sim.run_for(150ms);
      take(received);
    }
    // Gives the last round time to arrive; without it, datagrams still under way would look like
    // lost messages.
    sim.run_for(2s);
    take(received);
    return received;
  }

  // Counts distinct datagrams, so that duplicates made by a link cannot hide a loss: with 100
  // sent, 5 dropped and 4 delivered twice, 99 copies arrive but 95 are distinct, and the result is
  // 5. Call it once the links are quiet, since a datagram under way counts as lost.
  std::uint64_t datagrams_lost() const {
    std::uint64_t sent = 0, distinct = 0;
    for (const auto& r : routers) {
      for (const auto& [to, n] : r.counts->sent_to) sent += n;
      distinct += r.counts->distinct_received;
    }
    return sent - distinct;
  }
};

TEST(ExchangeSim, LosslessLinksDeliverEveryMessageExactlyOnceAndIntact) {
  World world(1, LinkConfig{.latency = 2ms});
  const auto received = world.exchange();
  for (std::size_t i = 0; i < kRouters; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].corrupted, 0u);
    EXPECT_EQ(received[i].closed, 0u);
    // Each router hears from two peers, so 2000 different keys are expected, and the loop below
    // checks that none came twice.
    EXPECT_EQ(received[i].times.size(), 2 * kMessages);
    for (const auto& [key, times] : received[i].times) EXPECT_EQ(times, 1u) << key.first << "/" << key.second;
    for (const auto& [j, ended] : world.routers[i].ended) EXPECT_FALSE(ended->has_value());
  }
  EXPECT_EQ(world.datagrams_lost(), 0u);
}

TEST(ExchangeSim, LossyLinksLoseOnlyWhatTheLinksDroppedAndNothingTwice) {
  const LinkConfig lossy{.latency = 1ms, .jitter = 20ms, .drop_rate = 0.05, .duplicate_rate = 0.05};
  World world(2, lossy);
  const auto received = world.exchange();
  std::size_t got = 0;
  for (std::size_t i = 0; i < kRouters; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].corrupted, 0u);
    EXPECT_EQ(received[i].closed, 0u);
    for (const auto& [key, times] : received[i].times) EXPECT_EQ(times, 1u) << key.first << "/" << key.second;
    for (const auto& [j, ended] : world.routers[i].ended) EXPECT_FALSE(ended->has_value());
    got += received[i].times.size();
  }
  const std::size_t sent = kRouters * (kRouters - 1) * kMessages;
  const auto lost = world.datagrams_lost();
  // These two checks make sure that the links did drop messages; without losses the bound below
  // would hold trivially.
  EXPECT_GT(lost, 0u);
  EXPECT_LT(got, sent);
  // Nothing is resent, so each datagram the links dropped loses at most one message, and only
  // those losses are allowed.
  EXPECT_GE(got + lost, sent);
  ::testing::Test::RecordProperty("received", static_cast<int>(got));
  ::testing::Test::RecordProperty("datagrams_lost", static_cast<int>(lost));

  // One seed, one run.
  World again(2, lossy);
  // Compares the order of arrival and not just the counts, so any source of randomness or time
  // outside the simulation would show up here.
  const auto replayed = again.exchange();
  for (std::size_t i = 0; i < kRouters; ++i) EXPECT_EQ(replayed[i].order, received[i].order);
}

TEST(ExchangeSim, PeerThatStopsAnsweringIsClosedAfterTheIdleTime) {
  World world(3, LinkConfig{.latency = 2ms}, Ssu2SessionOptions{.idle_timeout = 5min});
  // The sessions are already running at this point, so the peer falls silent in the middle of a
  // session.
  world.hosts[2]->stop_answering();
  std::array<Received, kRouters> received;
  // Seven minutes exceed the five-minute idle limit for the silent peer, while one message a
  // minute in both directions keeps the session between routers 0 and 1 open.
  for (std::uint32_t minute = 0; minute < 7; ++minute) {
    world.send(0, 1, minute);
    world.send(1, 0, minute);
    world.sim.run_for(1min);
    world.take(received);
  }
  for (std::size_t i : {0u, 1u}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(world.routers[i].ended[2]->has_value());
    EXPECT_EQ((*world.routers[i].ended[2])->reason, error::TerminationReason(Kind::IdleTimeout));
    EXPECT_FALSE(world.routers[i].ended[1 - i]->has_value());
    // The single close belongs to router 2; the seven messages are indices 0 to 6 from the other
    // live router.
    EXPECT_EQ(received[i].closed, 1u);
    EXPECT_EQ(received[i].times.size(), 7u);
  }
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
