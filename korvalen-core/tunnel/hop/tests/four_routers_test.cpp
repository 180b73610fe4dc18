// Four real routers on the simulated runtime with real NTCP2. Router A builds a 3-hop inbound
// and a 3-hop outbound tunnel through B, C and D, whose test hops run the hop's real
// build-record session and tunnel layer on their own routing tables; A then sends a 20 KB
// message out through the outbound tunnel to the inbound tunnel's gateway, which arrives whole
// at A's pool through the inbound endpoint task, and one to a router, which that router
// receives. A middle hop that rejects yields its rejection and no tunnel.
#include <gtest/gtest.h>

#include "korvalen-core/i2np/tunnel_gateway.hpp"
#include "korvalen-core/tunnel/fragment/fragment_handler.hpp"
#include "korvalen-core/tunnel/hop/pending_tunnel.hpp"
#include "korvalen-core/tunnel/hop/tests/hop_fixture.hpp"
#include "korvalen-core/tunnel/testing/sim_pool_tunnels.hpp"
#include "korvalen-core/tunnel/testing/sim_routers.hpp"

namespace korvalen_core::tunnel::hop {
namespace {

using namespace std::chrono_literals;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using R = korvalen_runtime::sim::SimRuntime;
namespace fixture = korvalen_core::tunnel::hop::testing;
using fixture::TestPoolContext;
using Pending = PendingTunnel<R, TestPoolContext>;

constexpr std::size_t A = 0;
// The inbound tunnel runs C, B, D: its gateway C is a router the outbound endpoint D already has
// a session with (in this fixture D's database has no router info for B to dial it).
const std::vector<std::size_t> kInboundPath = {2, 1, 3};
constexpr std::uint32_t kInboundBuild = 0x1001;
constexpr std::uint32_t kOutboundBuild = 0x1002;
constexpr std::uint32_t kRejectedBuild = 0x1003;
constexpr std::uint32_t kRouterDelivery = 0x1004;

// Listeners under chosen message ids (the routing table draws them from this).
std::uint64_t g_listener_id = 0;
std::uint64_t chosen_id() { return g_listener_id; }

std::vector<std::uint8_t> short_form(i2np::MessageType type, std::uint32_t id, std::span<const std::uint8_t> payload) {
  return i2np::MessageBuilder::short_form()
      .with_message_type(type)
      .with_message_id(id)
      .with_expiration(R::time_since_epoch() + 10s)
      .with_payload(payload)
      .build()
      .value();
}

// One hop of one tunnel on router `index`: waits for the build message under its id, answers
// it, passes it on, then carries the tunnel's data as a participant, inbound gateway or
// outbound endpoint does.
struct TestHop {
  tunnel::testing::SimRouters* net;
  std::size_t index;
  std::uint8_t answer;
  ListenerReceiver build_rx;
  std::optional<fixture::HopView> view;
  std::optional<TunnelReceiver> data_rx;
  TunnelFragmentHandler<R> fragments;

  Poll<Unit> poll(Context& cx) {
    if (!view) {
      auto got = build_rx.poll(cx);
      if (got.is_pending()) return korvalen_base::task::Pending;
      auto message = got.take();
      if (!message) return Unit{};
      on_build(std::move(*message));
      if (!view) return Unit{};
    }
    for (;;) {
      auto item = data_rx->poll_recv(cx);
      if (item.is_pending()) return korvalen_base::task::Pending;
      auto message = item.take();
      if (!message) return Unit{};
      on_data(std::move(*message));
    }
  }

  void on_build(i2np::Message message) {
    auto payload = message.payload;
    view = fixture::act_as_hop(net->noise(index), net->router_hash(index), payload, answer);
    ASSERT_TRUE(view);
    auto rx = net->routing_table(index).try_insert_tunnel(view->record.tunnel_id);
    ASSERT_TRUE(rx.ok());
    data_rx.emplace(std::move(rx).value());
    const auto& record = view->record;
    if (record.role != i2np::HopRole::OutboundEndpoint) {
      (void)net->routing_table(index).send_message(
          record.next_router, short_form(i2np::MessageType::ShortTunnelBuild, record.next_message_id, payload));
      return;
    }
    // The outbound endpoint's reply: garlic under its garlic key and tag, handed to the reply
    // tunnel's gateway.
    auto plain = i2np::garlic::GarlicMessageBuilder()
                     .with_garlic_clove(i2np::MessageType::OutboundTunnelBuildReply,
                                        primitives::MessageId(record.next_message_id), 1'900'000'100s,
                                        i2np::garlic::DeliveryInstructions::local(), payload)
                     .build()
                     .value();
    const auto tag = view->keys.garlic_tag();
    crypto::chachapoly::ChaChaPoly cipher(view->keys.garlic_key().span());
    ASSERT_TRUE(cipher.encrypt_with_ad(tag, plain).ok());
    std::vector<std::uint8_t> garlic;
    primitives::wire::put_be32(garlic, static_cast<std::uint32_t>(8 + plain.size()));
    garlic.insert(garlic.end(), tag.begin(), tag.end());
    garlic.insert(garlic.end(), plain.begin(), plain.end());
    i2np::Message reply{i2np::MessageType::Garlic, record.next_message_id, R::time_since_epoch() + 10s, garlic};
    send_to_gateway(record.next_router, record.next_tunnel_id, i2np::Message::serialize_standard(reply).value());
  }

  void send_to_gateway(const primitives::RouterId& router, ids::TunnelId tunnel, std::span<const std::uint8_t> inner) {
    auto wrapped = i2np::TunnelGateway{tunnel, inner}.serialize().value();
    (void)net->routing_table(index).send_message(router, short_form(i2np::MessageType::TunnelGateway, 7, wrapped));
  }

  void forward(std::vector<std::uint8_t> payload) {
    fixture::add_layer(view->keys, payload);
    primitives::wire::store_be32(payload.data(), view->record.next_tunnel_id.value());
    (void)net->routing_table(index).send_message(view->record.next_router,
                                                 short_form(i2np::MessageType::TunnelData, 9, payload));
  }

  void on_data(i2np::Message message) {
    const auto role = view->record.role;
    if (role == i2np::HopRole::InboundGateway) {
      auto gateway = i2np::TunnelGateway::parse(message.payload);
      ASSERT_TRUE(gateway);
      i2np::tunnel::TunnelDataBuilder builder(ids::TunnelId(0));
      builder.with_local_delivery(gateway->payload);
      std::array<std::uint8_t, 1028> padding;
      padding.fill(0x17);
      auto payloads = builder.build(padding, &R::fill_random).value();
      for (auto& payload : payloads) forward(std::move(payload));
      return;
    }
    if (role == i2np::HopRole::Participant) {
      forward(std::move(message.payload));
      return;
    }
    // Outbound endpoint: the plain tunnel data, its items reassembled and delivered.
    auto payload = std::move(message.payload);
    fixture::add_layer(view->keys, payload);
    std::span<const std::uint8_t> data(payload.data() + 20, 1008);
    const auto zero = std::find(data.begin() + 4, data.end(), 0);
    auto items = i2np::tunnel::TunnelData::parse(data.subspan(static_cast<std::size_t>(zero - data.begin()) + 1));
    ASSERT_TRUE(items);
    for (const auto& item : items->fragments) {
      namespace kind = i2np::tunnel::kind;
      std::optional<CompletedMessage> done;
      if (auto* w = std::get_if<kind::Unfragmented>(&item.message_kind)) {
        done = CompletedMessage{*i2np::Message::parse_standard(item.payload),
                                i2np::tunnel::OwnedDeliveryInstructions::from_borrowed(w->delivery_instructions)};
      } else if (auto* f = std::get_if<kind::FirstFragment>(&item.message_kind)) {
        done = fragments.first_fragment(f->message_id, f->delivery_instructions, item.payload);
      } else if (auto* m = std::get_if<kind::MiddleFragment>(&item.message_kind)) {
        done = fragments.middle_fragment(m->message_id, m->fragment_number, item.payload);
      } else if (auto* l = std::get_if<kind::LastFragment>(&item.message_kind)) {
        done = fragments.last_fragment(l->message_id, l->fragment_number, item.payload);
      }
      if (!done) continue;
      const auto target = primitives::RouterId::from(done->second.hash);
      if (done->second.kind == i2np::tunnel::DeliveryKind::Tunnel) {
        send_to_gateway(target, ids::TunnelId(done->second.tunnel), i2np::Message::serialize_standard(done->first).value());
      } else if (done->second.kind == i2np::tunnel::DeliveryKind::Router) {
        auto m = std::move(done->first);
        (void)net->routing_table(index).send_message(target, i2np::Message::serialize_short(std::move(m)).value());
      }
    }
  }
};

struct Network {
  tunnel::testing::SimRouters net{4};
  std::vector<std::shared_ptr<TestHop>> hops;

  Network() { net.sim.set_wall_clock_start(1'900'000'000s); }

  // Test hops on B, C and D waiting for build `id`.
  void hops_for(std::uint32_t id, std::vector<std::uint8_t> answers) {
    for (std::size_t i = 1; i <= 3; ++i) {
      auto hop = std::make_shared<TestHop>();
      hop->net = &net;
      hop->index = i;
      hop->answer = answers[i - 1];
      net.on(i, [&](Context&) {
        g_listener_id = id;
        hop->build_rx = net.routing_table(i).insert_listener(&chosen_id).second;
      });
      net.host(i).spawn(korvalen_base::task::poll_fn([hop](Context& cx) { return hop->poll(cx); }));
      hops.push_back(hop);
    }
  }

  TunnelBuildParameters<R, TestPoolContext> parameters(std::uint32_t id, std::vector<std::size_t> path = {1, 2, 3}) {
    TunnelBuildParameters<R, TestPoolContext> p{"client", {}, OutboundBuild{}, net.noise(A), std::nullopt, id, {}};
    for (std::size_t i : path) {
      HopSpec hop{{}, net.static_public_key(i)};
      std::copy(net.router_hash(i).begin(), net.router_hash(i).end(), hop.router_hash.begin());
      p.hops.push_back(hop);
    }
    return p;
  }

  // An outbound build whose reply comes back through a zero-hop receiver on A.
  Result<OutboundTunnel<R>, OutcomeList> build_outbound(std::uint32_t id) {
    std::optional<Pending::Created> created;
    std::optional<MessageReceiver> reply_rx;
    net.on(A, [&](Context&) {
      auto [zero_hop, rx] = net.routing_table(A).insert_tunnel(kZeroHopTunnelCapacity, &R::random_u64);
      reply_rx.emplace(std::move(rx));
      auto p = parameters(id);
      std::array<std::uint8_t, 32> gateway;
      std::copy(net.router_hash(A).begin(), net.router_hash(A).end(), gateway.begin());
      p.kind = OutboundBuild{ids::TunnelId(4242), gateway, zero_hop};
      created.emplace(Pending::create_outbound(std::move(p)).value());
      auto& message = created->message;
      (void)net.routing_table(A).send_message(created->first_hop,
                                              i2np::Message::serialize_short(message).value());
    });
    net.sim.run_for(30s);
    std::optional<i2np::Message> reply;
    net.on(A, [&](Context& cx) {
      auto got = reply_rx->poll_recv(cx);
      if (got.is_ready()) {
        auto m = got.take();
        if (m) reply = std::move(*m);
      }
    });
    if (!reply) ADD_FAILURE() << "no reply through the zero-hop receiver";
    const auto wrapped = reply ? reply->payload : std::vector<std::uint8_t>{};
    auto gateway = i2np::TunnelGateway::parse(wrapped);
    auto garlic = gateway ? i2np::Message::parse_standard(gateway->payload) : std::nullopt;
    return Pending::on_outbound_build_reply(std::move(created->pending),
                                            garlic.value_or(i2np::Message{i2np::MessageType::Data, 0, 0s, {}}));
  }
};

TEST(OwnTunnelsOverNtcp2, BuildThroughThreeRoutersAndCarryMessagesBothWays) {
  Network w;
  ASSERT_TRUE(w.net.started(0) && w.net.started(3));
  TestPoolContext pool;
  auto inbound = std::make_shared<std::optional<InboundTunnel<R, TestPoolContext>>>();

  // Inbound: the build goes as garlic to B and comes back from D as the build message itself.
  w.hops_for(kInboundBuild, {0, 0, 0});
  std::optional<Pending::Created> created;
  std::optional<ListenerReceiver> reply_rx;
  w.net.on(A, [&](Context&) {
    auto [tunnel_id, rx] = w.net.routing_table(A).insert_tunnel(kTunnelChannelCapacity, &R::random_u64);
    g_listener_id = kInboundBuild;
    reply_rx.emplace(w.net.routing_table(A).insert_listener(&chosen_id).second);
    auto p = w.parameters(kInboundBuild, kInboundPath);
    std::array<std::uint8_t, 32> local;
    std::copy(w.net.router_hash(A).begin(), w.net.router_hash(A).end(), local.begin());
    p.kind = InboundBuild{tunnel_id, local};
    p.receiver = InboundReceiver<TestPoolContext>{std::move(rx), pool};
    created.emplace(Pending::create_inbound(std::move(p)).value());
    (void)w.net.routing_table(A).send_message(created->first_hop, i2np::Message::serialize_short(created->message).value());
  });
  w.net.sim.run_for(30s);
  std::optional<i2np::Message> reply;
  w.net.on(A, [&](Context& cx) {
    auto got = reply_rx->poll(cx);
    if (got.is_ready()) reply = got.take();
  });
  ASSERT_TRUE(reply) << "the inbound build came back";
  auto in_tunnel = Pending::on_inbound_build_reply(std::move(created->pending), std::move(*reply));
  ASSERT_TRUE(in_tunnel.ok());
  const auto gateway_tunnel = in_tunnel.value().hops().front().tunnel_id();
  inbound->emplace(std::move(in_tunnel).value());
  w.net.host(A).spawn(korvalen_base::task::poll_fn([inbound](Context& cx) -> Poll<Unit> {
    if ((*inbound)->poll(cx).is_pending()) return korvalen_base::task::Pending;
    return Unit{};
  }));

  // Outbound: the endpoint D answers through A's zero-hop receiver.
  w.hops_for(kOutboundBuild, {0, 0, 0});
  auto out_tunnel = w.build_outbound(kOutboundBuild);
  ASSERT_TRUE(out_tunnel.ok());
  auto outbound = std::move(out_tunnel).value();

  // 20 KB out to the inbound tunnel's gateway, back in through the inbound tunnel.
  i2np::Message big{i2np::MessageType::Data, 5150, 1'900'000'090s, std::vector<std::uint8_t>(20'000, 0x3c)};
  for (std::size_t i = 0; i < big.payload.size(); ++i) big.payload[i] = static_cast<std::uint8_t>(i * 7);
  const auto big_bytes = i2np::Message::serialize_standard(big).value();
  w.net.on(A, [&](Context&) {
    auto sent = outbound.send_to_tunnel(w.net.router_id(kInboundPath.front()), gateway_tunnel, big_bytes).value();
    const auto first = sent.first_hop();
    while (auto m = sent.next()) (void)w.net.routing_table(A).send_message(first, std::move(*m));
  });
  w.net.sim.run_for(20s);
  ASSERT_EQ(pool.received->size(), 1u);
  EXPECT_EQ(i2np::Message::serialize_standard(pool.received->front()).value(), big_bytes);

  // Router delivery: C receives the message under the id it waits for.
  std::optional<ListenerReceiver> at_c;
  w.net.on(2, [&](Context&) {
    g_listener_id = kRouterDelivery;
    at_c.emplace(w.net.routing_table(2).insert_listener(&chosen_id).second);
  });
  w.net.on(A, [&](Context&) {
    // A type the router hands to the listener of its id.
    i2np::Message note{i2np::MessageType::OutboundTunnelBuildReply, kRouterDelivery, 1'900'000'090s, std::vector<std::uint8_t>(300, 0x44)};
    auto sent = outbound.send_to_router(w.net.router_id(2), i2np::Message::serialize_standard(note).value()).value();
    const auto first = sent.first_hop();
    while (auto m = sent.next()) (void)w.net.routing_table(A).send_message(first, std::move(*m));
  });
  w.net.sim.run_for(20s);
  std::optional<i2np::Message> received;
  w.net.on(2, [&](Context& cx) {
    auto got = at_c->poll(cx);
    if (got.is_ready()) received = got.take();
  });
  ASSERT_TRUE(received);
  EXPECT_EQ(received->payload, std::vector<std::uint8_t>(300, 0x44));

  // A middle hop that rejects: its rejection, and no tunnel.
  w.hops_for(kRejectedBuild, {0, 30, 0});
  auto rejected = w.build_outbound(kRejectedBuild);
  ASSERT_FALSE(rejected.ok());
  ASSERT_EQ(rejected.error().size(), 3u);
  EXPECT_EQ(rejected.error()[1].first, w.net.router_id(2));
  EXPECT_EQ(rejected.error()[1].second, BuildOutcome(error::TunnelError(error::TunnelError::TunnelRejected{30})));
  EXPECT_EQ(rejected.error()[0].second, BuildOutcome(Accepted{}));
}

}  // namespace
}  // namespace korvalen_core::tunnel::hop
