/*
 * Checks the event manager and its handles in simulated time, where periods pass only when the
 * test runs the world forward. Most cases update a handle, let a period pass between two manager
 * polls, and read the result from the subscriber. They cover what a snapshot carries, what a full
 * status channel drops, the two shutdown stages and the separate timers of cloned handles.
 */
#include "korvalen-core/events/event_manager.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/util/testing/poll_once.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using korvalen_core::events::EventManager;
using korvalen_core::events::RouterEvent;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_core::util::testing::poll_once;
using namespace std::chrono_literals;

// world is declared first so that the simulation exists before create makes the manager's timer.
struct Fixture {
  Simulation world{1};
  EventManager<SimRuntime>::Parts parts = EventManager<SimRuntime>::create(std::nullopt);

  // Lets one period pass and polls the manager on the way.
  void tick(std::chrono::seconds period = 10s) {
    // This poll takes in queued announcements while the timer is still running; the one after the
    // wait publishes the snapshot. Both return pending, since publishing does not finish the
    // manager.
    EXPECT_TRUE(poll_once(parts.manager).is_pending());
    world.run_for(period);
    EXPECT_TRUE(poll_once(parts.manager).is_pending());
  }
};

TEST(EventManager, SnapshotsCarryCountersAndDestinationsOfTheirIntervalOnly) {
  Fixture f;
  auto handle = f.parts.handle;  // a clone ticks
  handle.transport_bandwidth(100);
  handle.num_connected_routers(7);
  handle.num_transit_tunnels(3);
  handle.tunnel_build_failures(2);
  handle.tunnels_built(5);
  handle.transit_bandwidth(40);
  handle.client_destination_started("first");
  handle.server_destination_started("second", "abc.b32.i2p");
  handle.client_destination_started("third");

  // Updates alone publish nothing; a snapshot needs a manager poll after the period has ended.
  EXPECT_FALSE(f.parts.subscriber.router_status().has_value());
  f.tick();
  auto event = f.parts.subscriber.router_status();
  ASSERT_TRUE(event && event->is<RouterEvent::Status>());
  const auto& status = *event->get<RouterEvent::Status>();
  EXPECT_EQ(status.client_destinations, (std::vector<std::string>{"first", "third"}));
  ASSERT_EQ(status.server_destinations.size(), 1u);
  EXPECT_EQ(status.server_destinations[0].second, "abc.b32.i2p");
  EXPECT_EQ(status.bandwidth, 100u);
  EXPECT_EQ(status.num_routers, 7u);
  EXPECT_EQ(status.num_transit_tunnels, 3u);
  EXPECT_EQ(status.num_tunnel_build_failures, 2u);
  EXPECT_EQ(status.num_tunnels_built, 5u);
  EXPECT_EQ(status.transit_bandwidth, 40u);

  handle.num_connected_routers(2);  // a stored counter may go down
  handle.transport_bandwidth(1);
  f.tick();
  event = f.parts.subscriber.router_status();
  ASSERT_TRUE(event && event->is<RouterEvent::Status>());
  // The lists were handed over with the first snapshot, and nothing was announced since.
  EXPECT_TRUE(event->get<RouterEvent::Status>()->client_destinations.empty());
  EXPECT_TRUE(event->get<RouterEvent::Status>()->server_destinations.empty());
  EXPECT_EQ(event->get<RouterEvent::Status>()->num_routers, 2u);
  // Bandwidth is added to, so 100 and 1 give 101, while the router count above was overwritten
  // from 7 to 2.
  EXPECT_EQ(event->get<RouterEvent::Status>()->bandwidth, 101u);
}

TEST(EventManager, SlowSubscriberLosesSnapshotsBeyond64ButNotTotals) {
  Fixture f;
  auto handle = f.parts.handle;
  // Nothing is read during these 70 ticks, so snapshots 1 to 64 fill the channel and 65 to 70 are
  // dropped.
  for (int i = 0; i < 70; ++i) {
    handle.transport_bandwidth(1);
    f.tick();
  }
  int received = 0;
  std::uint64_t last = 0;
  while (auto event = f.parts.subscriber.router_status()) {
    ++received;
    last = event->get<RouterEvent::Status>()->bandwidth;
  }
  EXPECT_EQ(received, 64);
  // The newest snapshots are the ones lost: the last one kept was taken when the total was 64.
  EXPECT_EQ(last, 64u);
  handle.transport_bandwidth(1);
  f.tick();
  auto event = f.parts.subscriber.router_status();
  ASSERT_TRUE(event.has_value());
  // Reading made room again, and the total includes the ticks whose snapshots were dropped: 70 + 1
  // = 71.
  EXPECT_EQ(event->get<RouterEvent::Status>()->bandwidth, 71u);
}

TEST(EventManager, ShutdownPublishesEachStageOnce) {
  Fixture f;
  f.parts.manager.shutdown();
  f.parts.manager.shutdown();
  // The third call finds the final state and sends nothing, which the last expectation confirms.
  f.parts.manager.shutdown();
  auto first = f.parts.subscriber.router_status();
  auto second = f.parts.subscriber.router_status();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->is<RouterEvent::GracefulShutdown>());
  EXPECT_TRUE(second->is<RouterEvent::ShuttingDown>());
  EXPECT_FALSE(f.parts.subscriber.router_status().has_value());
}

TEST(EventHandle, FirstHandleNeverTicksAndEachCloneTicksOnItsOwnSchedule) {
  Simulation world{1};
  auto parts = EventManager<SimRuntime>::create(std::chrono::seconds(1));
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  EXPECT_TRUE(parts.handle.poll_tick(cx).is_pending());
  // Copying starts a timer at time 0, so this clone is due at 1 second; the next one, copied at
  // 0.5, is due at 1.5.
  auto a = parts.handle;
  world.run_for(500ms);
  auto b = a;  // starts its period half a second later
  EXPECT_TRUE(a.poll_tick(cx).is_pending());
  EXPECT_TRUE(b.poll_tick(cx).is_pending());
  world.run_for(500ms);
  EXPECT_TRUE(a.poll_tick(cx).is_ready());
  EXPECT_TRUE(b.poll_tick(cx).is_pending());
  // The tick just taken restarted the timer at 1 second, so the next is due at 2 and this poll is
  // pending.
  EXPECT_TRUE(a.poll_tick(cx).is_pending());
  world.run_for(500ms);
  EXPECT_TRUE(b.poll_tick(cx).is_ready());
  EXPECT_TRUE(a.poll_tick(cx).is_pending());
  // Ten further periods change nothing for the first handle, as it has no timer to expire.
  world.run_for(10s);
  EXPECT_TRUE(parts.handle.poll_tick(cx).is_pending());
}

}  // namespace
