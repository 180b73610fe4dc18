// Five real routers on the simulated runtime with real NTCP2, nothing hand-made on the path:
// router A builds a 3-hop outbound tunnel and a 3-hop inbound tunnel whose hops are the other
// routers' own transit managers. A message sent through the outbound tunnel with the pool's
// send loop reaches a listener at its destination router; one sent to the inbound tunnel's
// gateway arrives whole at A; every hop counts the transit tunnels it accepted.
#include <gtest/gtest.h>

#include "korvalen-core/i2np/tunnel_gateway.hpp"
#include "korvalen-core/tunnel/hop/pending_tunnel.hpp"
#include "korvalen-core/tunnel/hop/tests/hop_fixture.hpp"
#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-core/tunnel/pool/send_loop.hpp"
#include "korvalen-core/tunnel/testing/sim_routers.hpp"

namespace korvalen_core::tunnel::hop {
namespace {

using namespace std::chrono_literals;
using korvalen_util::task::Context;
using korvalen_util::task::Poll;
using korvalen_util::task::Unit;
using R = korvalen_util::sim::SimRuntime;
using fixture = korvalen_core::tunnel::hop::testing::TestPoolContext;
using Pending = PendingTunnel<R, fixture>;

constexpr std::size_t A = 0, B = 1, C = 2, D = 3, E = 4;
const std::vector<std::size_t> kOutboundPath = {B, C, D};
const std::vector<std::size_t> kInboundPath = {E, D, C};  // gateway E; C hands to A
constexpr std::uint32_t kInboundBuild = 0x2001;
constexpr std::uint32_t kOutboundBuild = 0x2002;
constexpr std::uint32_t kRouterDelivery = 0x2003;

std::uint64_t g_listener_id = 0;
std::uint64_t chosen_id() { return g_listener_id; }

struct Network {
  tunnel::testing::SimRouters net{5};

  // The fixture's router infos are published at the simulation's own start: a clock moved
  // ahead would leave them expired at the first maintenance pass, and routers not yet
  // connected unreachable.

  TunnelBuildParameters<R, fixture> parameters(std::uint32_t id, const std::vector<std::size_t>& path) {
    TunnelBuildParameters<R, fixture> p{"client", {}, OutboundBuild{}, net.noise(A), std::nullopt, id, {}};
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
};

TEST(OwnTunnelsThroughRealTransit, BuildBothWaysThroughFourRoutersTransitManagersAndCarryMessages) {
  Network w;
  for (std::size_t i = 0; i < w.net.size(); ++i) ASSERT_TRUE(w.net.started(i)) << i;
  fixture pool;

  // Inbound: garlic to E, the build message back from C under the id A listens on.
  std::optional<Pending::Created> inbound_created;
  std::optional<ListenerReceiver> inbound_reply_rx;
  w.net.on(A, [&](Context&) {
    auto [tunnel_id, rx] = w.net.routing_table(A).insert_tunnel(kTunnelChannelCapacity, &R::random_u64);
    g_listener_id = kInboundBuild;
    inbound_reply_rx.emplace(w.net.routing_table(A).insert_listener(&chosen_id).second);
    auto p = w.parameters(kInboundBuild, kInboundPath);
    p.kind = InboundBuild{tunnel_id, w.hash_of(A)};
    p.receiver = InboundReceiver<fixture>{std::move(rx), pool};
    inbound_created.emplace(Pending::create_inbound(std::move(p)).value());
    (void)w.net.routing_table(A).send_message(inbound_created->first_hop,
                                              i2np::Message::serialize_short(inbound_created->message).value());
  });
  // Built one after the other: built together, C and D would dial each other at once and the
  // transport keeps neither session (see the report on simultaneous dials).
  w.net.sim.run_for(30s);
  // Outbound: the endpoint D's garlic reply comes back through a zero-hop receiver on A.
  std::optional<Pending::Created> outbound_created;
  std::optional<MessageReceiver> outbound_reply_rx;
  w.net.on(A, [&](Context&) {
    auto [zero_hop, rx] = w.net.routing_table(A).insert_tunnel(kZeroHopTunnelCapacity, &R::random_u64);
    outbound_reply_rx.emplace(std::move(rx));
    auto p = w.parameters(kOutboundBuild, kOutboundPath);
    p.kind = OutboundBuild{ids::TunnelId(4243), w.hash_of(A), zero_hop};
    outbound_created.emplace(Pending::create_outbound(std::move(p)).value());
    (void)w.net.routing_table(A).send_message(outbound_created->first_hop,
                                              i2np::Message::serialize_short(outbound_created->message).value());
  });
  w.net.sim.run_for(30s);

  std::optional<i2np::Message> inbound_reply;
  std::optional<i2np::Message> outbound_reply;
  w.net.on(A, [&](Context& cx) {
    if (auto got = inbound_reply_rx->poll(cx); got.is_ready()) inbound_reply = got.take();
    if (auto got = outbound_reply_rx->poll_recv(cx); got.is_ready()) {
      if (auto m = got.take()) outbound_reply = std::move(*m);
    }
  });
  ASSERT_TRUE(inbound_reply) << "the inbound build came back from its last hop";
  ASSERT_TRUE(outbound_reply) << "the outbound endpoint's reply came back";

  auto in_tunnel = Pending::on_inbound_build_reply(std::move(inbound_created->pending), std::move(*inbound_reply));
  ASSERT_TRUE(in_tunnel.ok());
  const auto gateway_tunnel = in_tunnel.value().hops().front().tunnel_id();
  auto inbound = std::make_shared<std::optional<InboundTunnel<R, fixture>>>();
  inbound->emplace(std::move(in_tunnel).value());
  w.net.host(A).spawn(korvalen_util::task::poll_fn([inbound](Context& cx) -> Poll<Unit> {
    if ((*inbound)->poll(cx).is_pending()) return korvalen_util::task::Pending;
    return Unit{};
  }));

  auto wrapped = i2np::TunnelGateway::parse(outbound_reply->payload);
  ASSERT_TRUE(wrapped);
  auto garlic = i2np::Message::parse_standard(wrapped->payload);
  ASSERT_TRUE(garlic);
  auto out_tunnel = Pending::on_outbound_build_reply(std::move(outbound_created->pending), std::move(*garlic));
  ASSERT_TRUE(out_tunnel.ok());
  auto outbound = std::move(out_tunnel).value();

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
  ASSERT_EQ(pool.received->size(), 1u);
  EXPECT_EQ(i2np::Message::serialize_standard(pool.received->front()).value(), big_bytes);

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
