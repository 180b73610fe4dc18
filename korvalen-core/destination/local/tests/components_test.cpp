// A local destination with its routing-path handles and its lease-set publisher: lookups that
// handles ask for (shared between handles, answered at once from a cached lease set with time
// left), paths that pin their outbound tunnel, and when the publisher is given a lease set.

#include <gtest/gtest.h>

#include "korvalen-core/destination/local/tests/fixture.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::destination {
namespace {

using namespace testing;
using korvalen_base::log::CaptureLogs;
using korvalen_runtime::sim::Simulation;
using Handle = routing_path::RoutingPathHandle<SimRuntime>;
using Delivery = tunnel::pool::TunnelPoolMessage::TunnelDelivery;

// Declared ahead of the Harness in each test, so it is destroyed after it and the simulation
// outlives what was built on it.
struct World {
  Simulation sim{53};
  World() { sim.set_wall_clock_start(std::chrono::seconds(kWallStart)); }
};

// Polls the handle by hand, outside the simulation's tasks. The waker does nothing, so a test has
// to call this itself after running the simulation for the handle to take in an answer.
void poll_events(Handle& handle) {
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  (void)handle.poll_events(cx);
}

// A lease-set request as a handle sends it, with its answer.
struct Request {
  korvalen_base::task::OneshotReceiver<routing_path::LeaseSetQueryResult> answer;

  // Keeps the receiving end and sends the other end inside the request. This just queues the
  // request: the simulation must run before the destination sees it.
  Request(Destination& destination, const DestinationId& remote) {
    auto [tx, rx] = korvalen_base::task::oneshot<routing_path::LeaseSetQueryResult>();
    answer = std::move(rx);
    auto sender = destination.routing_path_manager().request_sender();
    EXPECT_FALSE(sender.try_send(routing_path::RoutingPathRequest{
        routing_path::RoutingPathRequest::LeaseSetQuery{remote, std::move(tx)}}));
  }
  // Does not wait. False means either no answer yet or an answer that is an error, and a received
  // answer is taken out, so a second call does not see it again.
  bool answered_ok() {
    auto value = answer.try_recv();
    return value && value->ok();
  }
};

// The requests for floodfills taken from the network database's channel since the last call;
// they stay in `kept` unanswered (dropping one would end the publisher).
std::size_t count_floodfill_requests(TestNetDb& netdb, std::vector<netdb::NetDbAction>& kept) {
  // Counts the floodfill requests alone, but moves every action taken into kept, so other requests
  // are not dropped either.
  std::size_t n = 0;
  for (auto& action : netdb.take()) {
    n += std::holds_alternative<netdb::NetDbAction::GetClosestFloodfills>(action.value) ? 1 : 0;
    kept.push_back(std::move(action));
  }
  return n;
}

// Follows one lookup from two askers to two messages: both handles ask, the network database sees
// a single query, its answer reaches both, and each path then carries its own outbound tunnel into
// the pool message.
TEST(DestinationRoutingPaths, TwoHandlesShareOneLookupAndThenPinTheirOutboundTunnel) {
  World world;
  Harness local(world.sim);
  Identity remote;
  auto first = local.destination->routing_path_manager().handle(remote.id());
  auto second = local.destination->routing_path_manager().handle(remote.id());
  CaptureLogs logs;
  EXPECT_FALSE(first.routing_path());   // no lease known: asks for the lease set
  EXPECT_FALSE(second.routing_path());
  world.sim.run_for(1ms);
  auto queries = local.netdb.take_lease_set_queries();
  // Both requests were queued before the simulation ran, and the second joined the lookup started
  // for the first.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(logs.count("starting lease set query"), 1u);
  EXPECT_EQ(logs.count("lease set query already in progress"), 1u);
  const auto requested = logs.find("lease set requested by routing path manager");
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->field("status"), "NotFound");

  (void)queries[0].tx.send(remote.lease_set({lease(6, 66, wall_now() + 600s)}));
  world.sim.run_for(1ms);
  // The owner gets one event for the lookup, however many handles were waiting on it.
  EXPECT_EQ(local.take_events<DestinationEvent::LeaseSetFound>().size(), 1u);
  const auto succeeded = logs.find("lease set query succeeded");
  ASSERT_TRUE(succeeded);
  EXPECT_EQ(succeeded->field("num_subscribers"), "2");

  // A handle learns of the leases when it is polled, so poll_events has to come before
  // routing_path here.
  for (auto* handle : {&first, &second}) {
    poll_events(*handle);
    EXPECT_FALSE(handle->query_pending());
    const auto path = handle->routing_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->inbound, primitives::TunnelId(66));
    EXPECT_EQ(path->outbound, primitives::TunnelId(100));
    // Sending by routing path passes the chosen tunnels along, so the deliveries below can be
    // checked against them.
    ASSERT_TRUE(local.destination->send_message(MessageTarget::routing_path(*path), {1, 2, 3}).ok());
  }
  const auto sent = local.pool.take_sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& message : sent) {
    // std::get throws if the message is of another kind, which fails the test instead of reading a
    // wrong field.
    const auto& delivery = std::get<Delivery>(message.value);
    EXPECT_EQ(delivery.tunnel_id, primitives::TunnelId(66));
    // From lease(6, 66, ...): the first number names the gateway router and the second its tunnel.
    EXPECT_EQ(delivery.router_id, router(6));
    EXPECT_EQ(delivery.outbound_tunnel, primitives::TunnelId(100));
  }
}

TEST(DestinationRoutingPaths, CachedLeaseSetAnswersAtOnceOnlyWithTimeLeft) {
  World world;
  Harness local(world.sim);
  Identity lasting;
  Identity ending;
  std::vector<session::OwnedGarlicClove> cloves;
  cloves.push_back(store_clove(lasting.id(), lasting.lease_set_bytes({lease(1, 10, wall_now() + 31s)})));
  cloves.push_back(store_clove(ending.id(), ending.lease_set_bytes({lease(2, 20, wall_now() + 30s)})));
  (void)local.destination->on_garlic_message(std::move(cloves));

  CaptureLogs logs;
  Request to_lasting(*local.destination, lasting.id());
  Request to_ending(*local.destination, ending.id());
  // The requests are handled within this millisecond, which also moves the clock: at its end the
  // leases have 30.999 s and 29.999 s left, one on each side of the 30 s limit.
  world.sim.run_for(1ms);
  // More than 30 s left: answered from the cache, no lookup.
  EXPECT_TRUE(to_lasting.answered_ok());
  EXPECT_TRUE(logs.contains("lease set requsted by routing path manager but it's available"));
  EXPECT_FALSE(local.destination->lookup_in_flight(lasting.id()));
  // Exactly 30 s left (less once a millisecond passed): a lookup answers it.
  EXPECT_FALSE(to_ending.answered_ok());
  auto queries = local.netdb.take_lease_set_queries();
  // Just one query for two requests, and its key below shows that it belongs to the ending remote.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].key, ending.id().to_vec());
  (void)queries[0].tx.send(ending.lease_set({lease(2, 21, wall_now() + 600s)}));
  world.sim.run_for(1ms);
  EXPECT_TRUE(to_ending.answered_ok());
}

TEST(DestinationRoutingPaths, RequestWhileTheOwnersLookupRunsWaitsForIt) {
  World world;
  Harness local(world.sim);
  Identity remote;
  // The owner starts the lookup itself, before a handle's request exists.
  ASSERT_EQ(local.destination->query_lease_set(remote.id()), LeaseSetStatus::NotFound);
  CaptureLogs logs;
  Request request(*local.destination, remote.id());
  world.sim.run_for(1ms);
  const auto requested = logs.find("lease set requested by routing path manager");
  ASSERT_TRUE(requested);
  // The request finds the lookup running and is added to it, instead of starting a second one.
  EXPECT_EQ(requested->field("status"), "Pending");
  auto queries = local.netdb.take_lease_set_queries();
  ASSERT_EQ(queries.size(), 1u);
  (void)queries[0].tx.send(err(error::QueryError::ValueNotFound));
  world.sim.run_for(1ms);
  auto answer = request.answer.try_recv();
  ASSERT_TRUE(answer);
  // A failed lookup is also an answer: the waiting request gets the network database's error
  // rather than being left open.
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error(), error::QueryError::ValueNotFound);
}

// Each round asks for a path, lets the lookup fail and polls the handle. The handle goes on after
// the first two failures and ends at the third.
TEST(DestinationRoutingPaths, HandleOfARemoteThatNeverPublishedEndsAfterThreeFailedLookups) {
  World world;
  Harness local(world.sim);
  Identity absent;
  auto handle = local.destination->routing_path_manager().handle(absent.id());
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  for (int lookup = 1; lookup <= 3; ++lookup) {
    // Having no lease, the handle asks for a new lookup here. Without this call in every round
    // there would be no query to answer below.
    EXPECT_FALSE(handle.routing_path());
    world.sim.run_for(1ms);
    auto queries = local.netdb.take_lease_set_queries();
    ASSERT_EQ(queries.size(), 1u) << lookup;
    (void)queries[0].tx.send(err(error::QueryError::ValueNotFound));
    world.sim.run_for(1ms);
    EXPECT_EQ(local.take_events<DestinationEvent::LeaseSetNotFound>().size(), 1u) << lookup;
    // Pending in rounds 1 and 2, ready in round 3, which is how the handle reports its end.
    EXPECT_EQ(handle.poll_events(cx).is_ready(), lookup == 3) << lookup;
  }
  // The handle's end is its own: the destination it belongs to keeps running.
  EXPECT_FALSE(local.ended);
}

TEST(DestinationPublishing, LeaseSetWithoutPublishingIsStoredAndNothingIsSent) {
  World world;
  Harness local(world.sim);  // does not publish
  std::vector<netdb::NetDbAction> kept;
  world.sim.run_for(1ms);
  // Uses other lease values than the Harness was given, so the comparison below shows that the
  // stored bytes were replaced.
  const auto signed_again = local.identity.lease_set_bytes(3, 33);
  local.destination->publish_lease_set(signed_again);
  world.sim.run_for(1ms);
  // The lease set is kept even with publishing off, byte for byte as the owner gave it.
  EXPECT_EQ(*local.destination->lease_set_manager().lease_set(), signed_again);
  EXPECT_EQ(count_floodfill_requests(local.netdb, kept), 0u);
  EXPECT_TRUE(local.pool.take_sent().empty());
}

TEST(DestinationPublishing, NewLeaseSetStartsAPublicationOnlyWhenOneIsAwaited) {
  World world;
  Options options;
  options.dont_publish = false;
  // With two inbound tunnels wanted and one there at the start, the pool stays incomplete until
  // the event below.
  options.num_inbound = 2;
  Harness local(world.sim, options);
  std::vector<netdb::NetDbAction> kept;
  // The first publication starts at construction; a lease set given meanwhile starts no other.
  EXPECT_EQ(count_floodfill_requests(local.netdb, kept), 1u);
  local.destination->publish_lease_set(local.identity.lease_set_bytes(4, 44));
  world.sim.run_for(1ms);
  // The new lease set is taken in while the first publication still waits for its floodfills, so
  // no further request goes out.
  EXPECT_EQ(count_floodfill_requests(local.netdb, kept), 0u);
  // The second inbound tunnel completes the pool: the owner is asked for a lease set over both.
  local.pool.push_event(tunnel::pool::TunnelPoolEvent::InboundTunnelBuilt{
      primitives::TunnelId(2), lease(0xab, 2, wall_now() + 600s)});
  world.sim.run_for(1ms);
  auto created = local.take_events<DestinationEvent::CreateLeaseSet>();
  ASSERT_EQ(created.size(), 1u);
  // The lease held from the start and the one just built, tunnel 2: the owner must sign over both,
  // not just the new one.
  ASSERT_EQ(created[0].leases.size(), 2u);
  local.destination->publish_lease_set(local.identity.lease_set_bytes(created[0].leases));
  world.sim.run_for(1ms);
  // This time the publisher had asked for the lease set, so receiving it starts the second
  // publication.
  EXPECT_EQ(count_floodfill_requests(local.netdb, kept), 1u);
  EXPECT_FALSE(local.ended);
}

TEST(DestinationPublishing, PublisherEndingEndsTheDestination) {
  World world;
  Options options;
  options.dont_publish = false;
  Harness local(world.sim, options);
  CaptureLogs logs;
  // The network database drops the request for floodfills unanswered.
  {
    // Unlike kept in the other tests, this vector is destroyed at the end of the block, and the
    // unanswered request with it. The block has to close before the simulation runs.
    std::vector<netdb::NetDbAction> dropped;
    EXPECT_EQ(count_floodfill_requests(local.netdb, dropped), 1u);
  }
  world.sim.run_for(1ms);
  // The publisher's end is passed on: the whole destination finishes.
  EXPECT_TRUE(local.ended);
  EXPECT_TRUE(logs.contains("lease set manager exited"));
  // The owner learns of it through the destination ending, not through an event.
  EXPECT_TRUE(local.events.empty());
}

}  // namespace
}  // namespace korvalen_core::destination
