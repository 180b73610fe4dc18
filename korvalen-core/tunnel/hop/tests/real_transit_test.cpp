// Five real routers on the simulated runtime with real NTCP2, nothing hand-made on the path:
// router A builds a 3-hop inbound tunnel and then a 3-hop outbound tunnel whose hops are the
// other routers' own transit managers, each build seen through by A's build listener (dial
// feedback, reply, reply check, profile counts). The inbound tunnel runs with a real pool context:
// the outbound build's garlic reply comes back through it to the listener registered under the
// endpoint's garlic tag. A message sent through the outbound tunnel with the pool's send loop
// reaches a listener at its destination router; one sent to the inbound tunnel's gateway
// arrives whole at the pool; every hop counts the transit tunnels it accepted.
#include <gtest/gtest.h>

#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/hop/pending_tunnel.hpp"
#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-core/tunnel/pool/build_listener/tunnel_build_listener.hpp"
#include "korvalen-core/tunnel/pool/context.hpp"
#include "korvalen-core/tunnel/pool/send_loop.hpp"
#include "korvalen-core/tunnel/hop/tests/running_listener.hpp"
#include "korvalen-core/tunnel/testing/sim_pool_tunnels.hpp"
#include "korvalen-core/tunnel/testing/sim_routers.hpp"

namespace korvalen_core::tunnel::hop {
namespace {

using namespace std::chrono_literals;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using R = korvalen_runtime::sim::SimRuntime;
using PoolContext = pool::TunnelPoolContextHandle;
using Pending = PendingTunnel<R, PoolContext>;
using InboundListener = pool::build_listener::InboundBuildListener<R, PoolContext>;
using OutboundListener = pool::build_listener::OutboundBuildListener<R, PoolContext>;

constexpr std::size_t A = 0, B = 1, C = 2, D = 3, E = 4;
const std::vector<std::size_t> kOutboundPath = {B, C, D};
const std::vector<std::size_t> kInboundPath = {E, D, C};  // gateway E; C hands to A
constexpr std::uint32_t kRouterDelivery = 0x2003;

std::uint64_t g_listener_id = 0;
std::uint64_t chosen_id() { return g_listener_id; }

using test_support::Running;

struct Network {
  tunnel::testing::SimRouters net{5};
  std::optional<pool::TunnelPoolParts> pool;
  std::optional<profile::ProfileStorage<R>> profiles;

  // The fixture's router infos are published at the simulation's own start: a clock moved
  // ahead would leave them expired at the first maintenance pass, and routers not yet
  // connected unreachable.

  Network() {
    std::vector<std::vector<std::uint8_t>> infos;
    for (std::size_t i = 0; i < net.size(); ++i) infos.push_back(net.router_info(i));
    net.on(A, [&](Context&) {
      pool.emplace(pool::TunnelPoolContext::create<R>(pool::TunnelPoolConfig{"client"}));
      profiles.emplace(profile::ProfileStorage<R>::create(infos, {}));
    });
  }

  TunnelBuildParameters<R, PoolContext> parameters(std::uint32_t id, const std::vector<std::size_t>& path) {
    TunnelBuildParameters<R, PoolContext> p{"client", {}, OutboundBuild{}, net.noise(A), std::nullopt, id, {}};
    for (std::size_t i : path) {
      HopSpec hop{{}, net.static_public_key(i)};
      std::copy(net.router_hash(i).begin(), net.router_hash(i).end(), hop.router_hash.begin());
      p.hops.push_back(hop);
    }
    return p;
  }

  std::array<std::uint8_t, 32> hash_of(std::size_t i) {
    std::array<std::uint8_t, 32> h;
    std::copy(net.router_hash(i).begin(), net.router_hash(i).end(), h.begin());
    return h;
  }

  std::uint64_t accepted(std::size_t i) {
    return net.metrics(i).counter_value(metrics::kTransitTunnelsAcceptedCount).value_or(0);
  }
  double open(std::size_t i) { return net.metrics(i).gauge_value(metrics::kTransitTunnelsCount).value_or(0); }
  std::uint64_t profile_accepted(std::size_t i) { return profiles->get_profile(net.router_id(i)).value().num_accepted; }
};

TEST(OwnTunnelsThroughRealTransit, BuildBothWaysThroughFourRoutersTransitManagersAndCarryMessages) {
  Network w;
  for (std::size_t i = 0; i < w.net.size(); ++i) ASSERT_TRUE(w.net.started(i)) << i;
  const auto& context = w.pool->context_handle;

  // Inbound: garlic to E; the build message comes back from C under a routing-table listener.
  Running<InboundListener> inbound_build;
  w.net.on(A, [&](Context&) {
    auto table = w.net.routing_table(A);
    auto [tunnel_id, rx] = table.insert_tunnel(kTunnelChannelCapacity, &R::random_u64);
    auto [message_id, reply_rx] = table.insert_listener(&R::random_u64);
    auto p = w.parameters(message_id.value(), kInboundPath);
    p.kind = InboundBuild{tunnel_id, w.hash_of(A)};
    p.receiver = InboundReceiver<PoolContext>{std::move(rx), context};
    auto created = Pending::create_inbound(std::move(p)).value();
    auto [feedback_tx, feedback_rx] = korvalen_base::task::oneshot<Unit>();
    ASSERT_TRUE(table.send_message_with_feedback(created.first_hop, i2np::Message::serialize_short(created.message).value(),
                                                 std::move(feedback_tx))
                    .ok());
    inbound_build.spawn(w.net.host(A),
                        InboundListener(std::move(created.pending), pool::build_listener::RoutingTableListener{message_id},
                                        std::move(feedback_rx), std::move(reply_rx), table, *w.profiles));
  });
  // Built one after the other: the outbound build's reply comes back through this inbound tunnel.
  w.net.sim.run_for(30s);
  ASSERT_TRUE(*inbound_build.outcome) << "the inbound build's listener ended";
  auto& [inbound_id, in_tunnel] = **inbound_build.outcome;
  ASSERT_TRUE(in_tunnel.ok()) << in_tunnel.error().to_string();
  const auto gateway_tunnel = in_tunnel.value().hops().front().tunnel_id();
  auto inbound = std::make_shared<std::optional<InboundTunnel<R, PoolContext>>>();
  inbound->emplace(std::move(in_tunnel).value());
  w.net.host(A).spawn(korvalen_base::task::poll_fn([inbound](Context& cx) -> Poll<Unit> {
    if ((*inbound)->poll(cx).is_pending()) return korvalen_base::task::Pending;
    return Unit{};
  }));

  // Outbound: the endpoint D's garlic reply comes back to A through the new inbound tunnel, to
  // the pool context's listener that its garlic tag names.
  Running<OutboundListener> outbound_build;
  w.net.on(A, [&](Context&) {
    auto table = w.net.routing_table(A);
    auto registration = context.insert_listener(&R::random_u64);
    auto p = w.parameters(registration.message_id.value(), kOutboundPath);
    p.kind = OutboundBuild{ids::TunnelId(4243), w.hash_of(kInboundPath.front()), gateway_tunnel};
    auto created = Pending::create_outbound(std::move(p)).value();
    context.register_garlic_tag(registration.message_id, created.pending.hops().back().session().garlic_tag());
    auto [feedback_tx, feedback_rx] = korvalen_base::task::oneshot<Unit>();
    ASSERT_TRUE(table.send_message_with_feedback(created.first_hop, i2np::Message::serialize_short(created.message).value(),
                                                 std::move(feedback_tx))
                    .ok());
    outbound_build.spawn(w.net.host(A), OutboundListener(std::move(created.pending),
                                                         pool::build_listener::PoolContextListener{std::move(registration.guard)},
                                                         std::move(feedback_rx), std::move(registration.receiver), table,
                                                         *w.profiles));
  });
  EXPECT_EQ(context.listener_count(), 1u);
  EXPECT_EQ(context.garlic_tag_count(), 1u);
  w.net.sim.run_for(30s);
  ASSERT_TRUE(*outbound_build.outcome) << "the outbound build's listener ended";
  auto& [outbound_id, out_tunnel] = **outbound_build.outcome;
  EXPECT_EQ(outbound_id, ids::TunnelId(4243));
  ASSERT_TRUE(out_tunnel.ok()) << out_tunnel.error().to_string();
  auto outbound = std::move(out_tunnel).value();
  // The reply took its listener and tag with it.
  EXPECT_EQ(context.listener_count(), 0u);
  EXPECT_EQ(context.garlic_tag_count(), 0u);
  EXPECT_EQ(context.message_tag_count(), 0u);
  // Each listener counted its hops as accepted: C and D serve in both tunnels.
  for (auto [i, count] : std::vector<std::pair<std::size_t, std::uint64_t>>{{B, 1}, {C, 2}, {D, 2}, {E, 1}}) {
    EXPECT_EQ(w.profile_accepted(i), count) << "router " << i;
  }

  // Every hop's own transit manager accepted and runs its tunnel; B and E one each, C and D two.
  for (auto [i, count] : std::vector<std::pair<std::size_t, std::uint64_t>>{{B, 1}, {C, 2}, {D, 2}, {E, 1}}) {
    EXPECT_EQ(w.accepted(i), count) << "router " << i;
    EXPECT_EQ(w.open(i), static_cast<double>(count)) << "router " << i;
  }
  EXPECT_EQ(w.accepted(A), 0u);

  // A 20 KB message through the outbound tunnel to the inbound tunnel's gateway, back whole at A.
  i2np::Message big{i2np::MessageType::Data, 5151, R::time_since_epoch() + 600s, std::vector<std::uint8_t>(20'000)};
  for (std::size_t i = 0; i < big.payload.size(); ++i) big.payload[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const auto big_bytes = i2np::Message::serialize_standard(big).value();
  pool::SendOutcome to_gateway;
  w.net.on(A, [&](Context&) {
    to_gateway = pool::send_through_tunnel(
        "client", outbound,
        pool::TunnelPoolMessage{pool::TunnelPoolMessage::TunnelDelivery{w.net.router_id(kInboundPath.front()),
                                                                        gateway_tunnel, big_bytes, std::nullopt}},
        w.net.routing_table(A));
  });
  EXPECT_GT(to_gateway.fragments, 15u);
  w.net.sim.run_for(20s);
  // Unclaimed by any listener, the message goes to the pool task's channel.
  std::optional<pool::TunnelPoolMessage> at_pool;
  w.net.on(A, [&](Context& cx) {
    if (auto got = w.pool->context.poll_message(cx); got.is_ready()) at_pool = got.take();
  });
  ASSERT_TRUE(at_pool);
  const auto* unclaimed = std::get_if<pool::TunnelPoolMessage::Message>(&at_pool->value);
  ASSERT_NE(unclaimed, nullptr);
  EXPECT_EQ(i2np::Message::serialize_standard(unclaimed->message).value(), big_bytes);

  // Router delivery: B, off the outbound path's end, receives the message under the id it waits for.
  std::optional<ListenerReceiver> at_b;
  w.net.on(B, [&](Context&) {
    g_listener_id = kRouterDelivery;
    at_b.emplace(w.net.routing_table(B).insert_listener(&chosen_id).second);
  });
  i2np::Message note{i2np::MessageType::OutboundTunnelBuildReply, kRouterDelivery, R::time_since_epoch() + 600s,
                     std::vector<std::uint8_t>(3'000, 0x45)};
  w.net.on(A, [&](Context&) {
    (void)pool::send_through_tunnel(
        "client", outbound,
        pool::TunnelPoolMessage{pool::TunnelPoolMessage::RouterDelivery{
            w.net.router_id(B), i2np::Message::serialize_standard(note).value(), std::nullopt}},
        w.net.routing_table(A));
  });
  w.net.sim.run_for(20s);
  std::optional<i2np::Message> received;
  w.net.on(B, [&](Context& cx) {
    if (auto got = at_b->poll(cx); got.is_ready()) received = got.take();
  });
  ASSERT_TRUE(received);
  EXPECT_EQ(received->payload, note.payload);
}

}  // namespace
}  // namespace korvalen_core::tunnel::hop
