// Remote lease sets of a local destination: when a cached one is current, how a lookup runs
// (one per remote, three attempts, its two failures), and what the cache keeps.

#include <gtest/gtest.h>

#include "korvalen-core/destination/local/tests/fixture.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::destination {
namespace {

using namespace testing;
using korvalen_runtime::sim::Simulation;

// Declared first in each test: the clock must be set before an Identity or Harness makes leases
// from it, and the simulation must outlive the Harness.
struct World {
  Simulation sim{7};
  World() { sim.set_wall_clock_start(std::chrono::seconds(kWallStart)); }
};

TEST(LeaseSetValidity, BoundariesOfHeaderExpiryAndLeaseEnds) {
  World world;
  Identity remote;
  world.sim.run_for(10s);
  // A whole second, as the start and the 10 s are. Leases carry their end in whole seconds, so
  // only then does an end of exactly `now` survive serialization.
  const auto now = wall_now();
  const auto second = wall_seconds();
  struct Case {
    const char* name;
    std::uint32_t published;
    std::uint32_t lifetime;
    Duration lease_end;
    bool current;
  };
  // Both limits are inclusive and both must hold. With published = second - 600 and a lifetime of
  // 600 the header ends in this second and counts as current; second - 601 ends one second earlier
  // and does not. An end of now - 1ns rounds down to the previous second.
  const Case cases[] = {
      {"lease ends exactly now", second - 5, 600, now, true},
      {"lease ended a nanosecond ago", second - 5, 600, now - 1ns, false},
      {"header expiry is this second", second - 600, 600, now + 60s, true},
      {"header expiry was the last second", second - 601, 600, now + 60s, false},
      {"header ahead, every lease ended", second, 600, now - 1s, false},
  };
  for (const auto& c : cases) {
    const auto lease_set = remote.lease_set({lease(1, 7, c.lease_end)}, c.published, c.lifetime);
    EXPECT_EQ(is_current(lease_set, now), c.current) << c.name;
  }
}

TEST(LeaseSetLookup, OneLookupPerRemoteAndTheAnswerIsCached) {
  World world;
  Harness local(world.sim);
  Identity remote;
  korvalen_base::log::CaptureLogs logs;

  // The first call answers NotFound and starts the lookup; until that ends, further calls answer
  // Pending and start nothing.
  EXPECT_EQ(local.destination->query_lease_set(remote.id()), LeaseSetStatus::NotFound);
  EXPECT_EQ(local.destination->query_lease_set(remote.id()), LeaseSetStatus::Pending);
  EXPECT_TRUE(logs.contains("lookup destination"));
  // The query reaches the network database's channel only once the destination's task has run.
  world.sim.run_for(1ms);
  auto queries = local.netdb.take_lease_set_queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].key, remote.id().to_vec());
  EXPECT_TRUE(logs.contains("lease set query started"));

  (void)queries[0].tx.send(remote.lease_set({lease(3, 33, wall_now() + 600s)}));
  world.sim.run_for(1ms);
  auto found = local.take_events<DestinationEvent::LeaseSetFound>();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].destination_id, remote.id());
  // The lookup is closed by the time the owner sees the event, so the next call is judged by the
  // cache.
  EXPECT_FALSE(local.destination->lookup_in_flight(remote.id()));
  EXPECT_EQ(local.destination->query_lease_set(remote.id()), LeaseSetStatus::Found);
  EXPECT_EQ(local.destination->lease_set(remote.id()).leases.at(0).tunnel_id, primitives::TunnelId(33));
  EXPECT_TRUE(local.netdb.take_lease_set_queries().empty());
}

TEST(LeaseSetLookup, InFlightCheckComesBeforeACachedLeaseSet) {
  World world;
  Harness local(world.sim);
  Identity remote;
  EXPECT_EQ(local.destination->query_lease_set(remote.id()), LeaseSetStatus::NotFound);
  std::vector<session::OwnedGarlicClove> cloves;
  cloves.push_back(store_clove(remote.id(), remote.lease_set_bytes()));
  // An empty result means the destination consumed the store itself and left no clove for the
  // caller.
  EXPECT_TRUE(local.destination->on_garlic_message(std::move(cloves)).empty());
  ASSERT_NE(local.destination->remote(remote.id()), nullptr);
  // A current lease set is cached by now, yet the open lookup decides the answer.
  EXPECT_EQ(local.destination->query_lease_set(remote.id()), LeaseSetStatus::Pending);
}

TEST(LeaseSetLookup, ExpiredCachedLeaseSetStartsANewLookup) {
  World world;
  Harness local(world.sim);
  Identity remote;
  // Header valid for ten minutes, its only lease ends in 5 s.
  std::vector<session::OwnedGarlicClove> cloves;
  cloves.push_back(store_clove(remote.id(), remote.lease_set_bytes({lease(1, 7, wall_now() + 5s)})));
  (void)local.destination->on_garlic_message(std::move(cloves));
  EXPECT_EQ(local.destination->query_lease_set(remote.id()), LeaseSetStatus::Found);
  // One second past the lease's end, with the header still valid for most of its ten minutes: an
  // ended lease is enough to expire the set.
  world.sim.run_for(6s);
  korvalen_base::log::CaptureLogs logs;
  EXPECT_EQ(local.destination->query_lease_set(remote.id()), LeaseSetStatus::NotFound);
  EXPECT_TRUE(logs.contains("lease set found but it's expired"));
  world.sim.run_for(1ms);
  EXPECT_EQ(local.netdb.take_lease_set_queries().size(), 1u);
}

TEST(LeaseSetLookup, UnansweredRemoteIsLookedUpUntilALookupFindsItAgain) {
  World world;
  Harness local(world.sim);
  Identity remote;
  Identity never_cached;
  (void)local.destination->query_lease_set(remote.id());
  world.sim.run_for(1ms);
  auto queries = local.netdb.take_lease_set_queries();
  ASSERT_EQ(queries.size(), 1u);
  (void)queries[0].tx.send(remote.lease_set({lease(3, 33, wall_now() + 600s)}));
  world.sim.run_for(1ms);
  ASSERT_EQ(local.take_events<DestinationEvent::LeaseSetFound>().size(), 1u);

  korvalen_base::log::CaptureLogs logs;
  local.destination->on_remote_unanswered(remote.id(), 30s);
  local.destination->on_remote_unanswered(never_cached.id(), 30s);  // nothing to mark
  // Marking an unknown remote must not create an entry for it.
  EXPECT_EQ(local.destination->remote(never_cached.id()), nullptr);
  // A failed lookup leaves the remote marked; the cached lease set stays for what uses it.
  for (int round = 0; round < 2; ++round) {
    // The cached lease set is still current here; only the mark makes the destination look again.
    EXPECT_EQ(local.destination->query_lease_set(remote.id()), LeaseSetStatus::NotFound) << round;
    EXPECT_EQ(local.destination->query_lease_set(remote.id()), LeaseSetStatus::Pending) << round;
    world.sim.run_for(1ms);
    queries = local.netdb.take_lease_set_queries();
    ASSERT_EQ(queries.size(), 1u) << round;
    (void)queries[0].tx.send(err(error::QueryError::ValueNotFound));
    world.sim.run_for(1ms);
    EXPECT_EQ(local.take_events<DestinationEvent::LeaseSetNotFound>().size(), 1u) << round;
    // Tunnel 33 is from the first answer: neither the mark nor a failed lookup drops it.
    EXPECT_EQ(local.destination->lease_set(remote.id()).leases.at(0).tunnel_id, primitives::TunnelId(33));
  }
  // One line per round, not two: the second call of a round stops at the open lookup before it
  // reaches the mark.
  EXPECT_EQ(logs.count("lease set found but remote didn't answer on it"), 2u);
  // One that finds it, even the same lease set, ends the mark.
  EXPECT_EQ(local.destination->query_lease_set(remote.id()), LeaseSetStatus::NotFound);
  world.sim.run_for(1ms);
  queries = local.netdb.take_lease_set_queries();
  ASSERT_EQ(queries.size(), 1u);
  (void)queries[0].tx.send(local.destination->lease_set(remote.id()));
  world.sim.run_for(1ms);
  EXPECT_EQ(local.take_events<DestinationEvent::LeaseSetFound>().size(), 1u);
  // The mark is gone, so the cached lease set counts again and no further query goes out.
  EXPECT_EQ(local.destination->query_lease_set(remote.id()), LeaseSetStatus::Found);
  world.sim.run_for(1ms);
  EXPECT_TRUE(local.netdb.take_lease_set_queries().empty());
}

TEST(LeaseSetLookup, FullNetDbChannelGivesRetryFailureAfterThreeAttempts) {
  World world;
  Harness local(world.sim);
  Identity remote;
  // Fill the network database's command channel and keep it full.
  while (local.netdb_handle->wait_until_ready().ok()) {
  }
  // Nothing drains `local.netdb` in this test, so no attempt of the lookup finds room.
  korvalen_base::log::CaptureLogs logs;
  EXPECT_EQ(local.destination->query_lease_set(remote.id()), LeaseSetStatus::NotFound);
  // All three attempts together last exactly 15 s: at 14.999 s nothing is reported yet, and the
  // next millisecond brings the failure.
  world.sim.run_for(14s + 999ms);
  EXPECT_TRUE(local.take_events<DestinationEvent::LeaseSetNotFound>().empty());
  world.sim.run_for(1ms);
  auto failed = local.take_events<DestinationEvent::LeaseSetNotFound>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].destination_id, remote.id());
  EXPECT_EQ(failed[0].error, error::QueryError::RetryFailure);
  EXPECT_EQ(logs.count("failed to start lease set query after 3 retries"), 1u);
  // That line belongs to a query that got into the channel, which none did.
  EXPECT_FALSE(logs.contains("lease set query started"));
  // Giving up also closes the lookup, so a later call can start a new one.
  EXPECT_FALSE(local.destination->lookup_in_flight(remote.id()));
}

TEST(LeaseSetLookup, AnswerChannelClosedIsATimeoutAndErrorsPassThrough) {
  World world;
  Harness local(world.sim);
  Identity dropped;
  Identity unknown;
  (void)local.destination->query_lease_set(dropped.id());
  (void)local.destination->query_lease_set(unknown.id());
  world.sim.run_for(1ms);
  auto queries = local.netdb.take_lease_set_queries();
  ASSERT_EQ(queries.size(), 2u);
  for (auto& query : queries) {
    // Matched by key, so the test doesn't depend on the order in which the two queries arrive.
    if (query.key == unknown.id().to_vec()) (void)query.tx.send(err(error::QueryError::ValueNotFound));
  }
  queries.clear();  // drops the other reply unanswered
  world.sim.run_for(1ms);
  auto failed = local.take_events<DestinationEvent::LeaseSetNotFound>();
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& f : failed) {
    // The network database's own error is passed on unchanged, while a reply sender dropped
    // without an answer is reported as Timeout.
    EXPECT_EQ(f.error, f.destination_id == dropped.id() ? error::QueryError::Timeout : error::QueryError::ValueNotFound);
  }
  // A remote that was never cached gets no entry from a failed lookup.
  EXPECT_EQ(local.destination->remote(dropped.id()), nullptr);
}

TEST(LeaseSetLookup, AnswerForAnotherDestinationIsRefused) {
  World world;
  Harness local(world.sim);
  Identity asked;
  Identity other;
  (void)local.destination->query_lease_set(asked.id());
  world.sim.run_for(1ms);
  auto queries = local.netdb.take_lease_set_queries();
  ASSERT_EQ(queries.size(), 1u);
  (void)queries[0].tx.send(other.lease_set({lease(1, 7, wall_now() + 600s)}));
  world.sim.run_for(1ms);
  auto failed = local.take_events<DestinationEvent::LeaseSetNotFound>();
  ASSERT_EQ(failed.size(), 1u);
  // The asker sees a failure rather than silence, and the lease set is cached under neither id.
  EXPECT_EQ(failed[0].error, error::QueryError::Malformed);
  EXPECT_EQ(local.destination->remote(asked.id()), nullptr);
  EXPECT_EQ(local.destination->remote(other.id()), nullptr);
}

}  // namespace
}  // namespace korvalen_core::destination
