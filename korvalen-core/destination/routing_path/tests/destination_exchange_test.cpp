// A stream's routing-path handle over real local destinations: the handle asks its destination
// for the remote's lease set, each message goes out pinned to the handle's path and arrives at
// the remote, and the path moves when our outbound tunnel is reported expiring and when the
// remote's lease nears its end after it republished. A handle of a remote that never published
// ends after three failed lookups.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "korvalen-core/destination/local/tests/fixture.hpp"
#include "korvalen-core/destination/routing_path/manager.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::destination {
namespace {

using namespace testing;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Context;
using korvalen_base::task::Waker;
using primitives::TunnelId;
using routing_path::RoutingPath;
using Handle = routing_path::RoutingPathHandle<SimRuntime>;

struct World {
  Simulation sim{61};
  World() { sim.set_wall_clock_start(std::chrono::seconds(kWallStart)); }
};

// The stream's task is the test itself; it steps the simulation and polls the handle.
bool handle_finished(Handle& handle) {
  Context cx(Waker::noop());
  return handle.poll_events(cx).is_ready();
}

std::vector<std::uint8_t> numbered(std::uint32_t n, std::uint8_t from) {
  std::vector<std::uint8_t> payload(1024, from);
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return payload;
}

std::uint32_t number_of(const std::vector<std::uint8_t>& payload) {
  return std::uint32_t{payload[0]} << 24 | std::uint32_t{payload[1]} << 16 | std::uint32_t{payload[2]} << 8 |
         payload[3];
}

struct Hop {
  primitives::RouterId gateway;
  TunnelId tunnel;
  std::optional<TunnelId> outbound;
};

// Moves what `from` handed its pool into `to`'s pool; returns the route of each message.
std::vector<Hop> relay(World& world, Harness& from, Harness& to) {
  std::vector<Hop> hops;
  for (auto& sent : from.pool.take_sent()) {
    auto* delivery = std::get_if<tunnel::pool::TunnelPoolMessage::TunnelDelivery>(&sent.value);
    EXPECT_NE(delivery, nullptr);
    if (!delivery) continue;
    hops.push_back({delivery->router_id, delivery->tunnel_id, delivery->outbound_tunnel});
    auto message = i2np::Message::parse_standard(delivery->message);
    EXPECT_TRUE(message);
    to.pool.push_message(std::move(*message));
    if (hops.size() % 32 == 0) world.sim.run_for(1ms);
  }
  world.sim.run_for(1ms);
  return hops;
}

void collect(Harness& at, std::uint8_t from, std::map<std::uint32_t, int>& arrived) {
  for (auto& messages : at.take_events<DestinationEvent::Messages>()) {
    for (const auto& payload : messages.messages) {
      ASSERT_EQ(payload.size(), 1024u);
      const auto n = number_of(payload);
      EXPECT_EQ(payload, numbered(n, from)) << n;
      ++arrived[n];
    }
  }
}

TEST(RoutingPathExchange, StreamHandleCarriesMessagesAndMovesWithTunnelsAndLeases) {
  World world;
  Harness a(world.sim, Options{.outbound = {TunnelId(100)}});
  Harness b(world.sim);

  // The handle knows no lease of B and asks A's destination, which looks B up.
  auto handle = a.destination->routing_path_manager().handle(b.id());
  EXPECT_FALSE(handle.routing_path().has_value());
  ASSERT_TRUE(handle.query_pending());
  world.sim.run_for(1ms);
  auto queries = a.netdb.take_lease_set_queries();
  ASSERT_EQ(queries.size(), 1u);
  // B's first lease ends in two minutes.
  const auto first_end = wall_now() + 120s;
  (void)queries[0].tx.send(b.identity.lease_set({lease(0xaa, 1, first_end)}));
  world.sim.run_for(1ms);
  EXPECT_EQ(a.take_events<DestinationEvent::LeaseSetFound>().size(), 1u);
  ASSERT_FALSE(handle_finished(handle));
  EXPECT_FALSE(handle.query_pending());
  EXPECT_EQ(handle.num_retries(), 0u);
  ASSERT_EQ(handle.routing_path(), (RoutingPath{b.id(), TunnelId(1), TunnelId(100)}));

  std::map<std::uint32_t, int> at_a;
  std::map<std::uint32_t, int> at_b;
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> routes;  // (lease tunnel, outbound) of A's messages
  std::uint32_t next = 0;
  auto round = [&](int messages) {
    for (int i = 0; i < messages; ++i) {
      ASSERT_FALSE(handle_finished(handle));
      auto path = handle.routing_path();
      ASSERT_TRUE(path.has_value());
      ASSERT_TRUE(a.destination->send_message(MessageTarget::routing_path(*path), numbered(next, 'a')).ok());
      if (next > 0) {
        ASSERT_TRUE(b.destination->send_message(MessageTarget::destination(a.id()), numbered(next, 'b')).ok());
      }
      for (const auto& hop : relay(world, a, b)) {
        // A's own messages are pinned to the path; the session manager's (acks, its lease set)
        // let the pool choose.
        if (hop.outbound) ++routes[{hop.tunnel.value(), hop.outbound->value()}];
      }
      relay(world, b, a);
      collect(a, 'b', at_a);
      collect(b, 'a', at_b);
      ++next;
    }
  };
  round(20);
  EXPECT_EQ((routes[{1, 100}]), 20);

  // A new outbound tunnel, then the one in use is reported expiring: the path moves.
  a.pool.push_event(tunnel::pool::TunnelPoolEvent::OutboundTunnelBuilt{TunnelId(101)});
  a.pool.push_event(tunnel::pool::TunnelPoolEvent::OutboundTunnelExpiring{TunnelId(100)});
  world.sim.run_for(1ms);
  round(20);
  EXPECT_EQ((routes[{1, 101}]), 20);

  // B republishes over a new lease; A learns it in-session, and the path keeps the sound
  // lease it has until 30 s before that one ends, then takes the new one.
  world.sim.run_for(2s);
  b.destination->publish_lease_set(b.identity.lease_set_bytes({lease(0xbb, 2, wall_now() + 600s)}));
  for (int i = 0; i < 10; ++i) {
    world.sim.run_for(1s);
    round(1);
  }
  const auto* cached = a.destination->remote(b.id());
  ASSERT_NE(cached, nullptr);
  ASSERT_EQ(cached->lease_set.leases.size(), 1u);
  EXPECT_EQ(cached->lease_set.leases[0].tunnel_id, TunnelId(2));
  EXPECT_EQ(handle.routing_path()->inbound, TunnelId(1));
  // Until 30 s before lease 1 ends it is kept (A serves it from the leases B's new lease set
  // replaced); then the refresh timer moves the path.
  while (wall_now() + 5s + 30s < first_end) {
    world.sim.run_for(5s);
    round(1);
  }
  EXPECT_EQ(handle.routing_path()->inbound, TunnelId(1));
  world.sim.run_for(6s);
  round(10);
  EXPECT_EQ(handle.routing_path()->inbound, TunnelId(2));
  EXPECT_GE((routes[{2, 101}]), 10);

  for (int i = 0; i < 3; ++i) {
    world.sim.run_for(2s);
    relay(world, a, b);
    relay(world, b, a);
    collect(a, 'b', at_a);
    collect(b, 'a', at_b);
  }
  EXPECT_EQ(at_b.size(), next);
  EXPECT_EQ(at_a.size(), next - 1);
  for (const auto& [n, times] : at_b) EXPECT_EQ(times, 1) << "at B: " << n;
  for (const auto& [n, times] : at_a) EXPECT_EQ(times, 1) << "at A: " << n;
  // Every message of A went through the path the handle held at that moment, nowhere else.
  std::size_t pinned = 0;
  for (const auto& [route, count] : routes) {
    EXPECT_TRUE(route == std::make_pair(1u, 100u) || route == std::make_pair(1u, 101u) ||
                route == std::make_pair(2u, 101u))
        << route.first << "/" << route.second;
    pinned += static_cast<std::size_t>(count);
  }
  EXPECT_EQ(pinned, next);
  EXPECT_TRUE(a.take_events<DestinationEvent::SessionTerminated>().empty());
  EXPECT_FALSE(a.ended);
  EXPECT_FALSE(b.ended);
}

TEST(RoutingPathExchange, HandleOfARemoteThatNeverPublishedEndsAfterThreeFailedLookups) {
  World world;
  Harness a(world.sim);
  Identity never;
  auto handle = a.destination->routing_path_manager().handle(never.id());
  korvalen_base::log::CaptureLogs logs;
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_FALSE(handle_finished(handle));
    EXPECT_FALSE(handle.routing_path().has_value());
    EXPECT_EQ(handle.num_retries(), attempt);
    world.sim.run_for(1ms);
    auto queries = a.netdb.take_lease_set_queries();
    ASSERT_EQ(queries.size(), 1u);
    (void)queries[0].tx.send(korvalen_base::result::err(error::QueryError::ValueNotFound));
    world.sim.run_for(1ms);
    EXPECT_EQ(a.take_events<DestinationEvent::LeaseSetNotFound>().size(), 1u);
  }
  EXPECT_TRUE(handle_finished(handle));
  const auto warning = logs.find("failed to find remote lease set after multiple retries");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->field("num_retries"), "3");
  EXPECT_FALSE(a.ended);
}

}  // namespace
}  // namespace korvalen_core::destination
