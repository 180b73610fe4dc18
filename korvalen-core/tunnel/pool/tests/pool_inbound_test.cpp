// What leaves router A's own inbound tunnel D -> E -> A reaches the pool's context: tunnel data
// layered as the gateway D and the hop E layer it, handed to A's real routing table, opened by
// A's inbound tunnel task and routed by a real pool context to listeners, the owner or the pool.
#include <gtest/gtest.h>

#include "korvalen-core/crypto/aes/tunnel_layer.hpp"
#include "korvalen-core/i2np/tunnel/data.hpp"
#include "korvalen-core/tunnel/hop/inbound_tunnel.hpp"
#include "korvalen-core/tunnel/pool/context.hpp"
#include "korvalen-core/tunnel/testing/sim_pool_tunnels.hpp"
#include "korvalen-core/tunnel/testing/sim_routers.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::tunnel::pool {
namespace {

using namespace std::chrono_literals;
using i2np::MessageType;
using tunnel::testing::SimRouters;
using R = SimRouters::R;
constexpr std::size_t A = 0;

TunnelKeys random_keys() {
  TunnelKeys keys;
  R::fill_random(keys.iv_key.span());
  R::fill_random(keys.layer_key.span());
  return keys;
}

struct InboundPool {
  explicit InboundPool(SimRouters& net) : net(net) {
    net.on(A, [&](auto&) {
      parts.emplace(TunnelPoolContext::create<R>(TunnelPoolConfig{"exploratory"}));
      auto [id, rx] = net.routing_table(A).insert_tunnel(kTunnelChannelCapacity, &R::random_u64);
      local_id = id;
      keys = {random_keys(), random_keys()};
      std::vector<hop::TunnelHop> hops;
      const auto d = primitives::RouterId::from(std::vector<std::uint8_t>(32, 0xdd));
      const auto e = primitives::RouterId::from(std::vector<std::uint8_t>(32, 0xee));
      hops.emplace_back(hop::ShortOutboundSession{{}, {}, {}, keys[0]}, d, ids::TunnelId(0xd0));
      hops.emplace_back(hop::ShortOutboundSession{{}, {}, {}, keys[1]}, e, ids::TunnelId(0xe0));
      net.host(A).spawn(hop::InboundTunnel<R, TunnelPoolContextHandle>("exploratory", id, std::move(rx),
                                                                      parts->context.handle(), std::move(hops)));
    });
  }

  // `message` as the gateway sends it on: local delivery, then D's and E's layers, to A.
  void arrive(const i2np::Message& message) {
    net.on(A, [&](auto&) {
      std::array<std::uint8_t, i2np::tunnel::kTunnelDataLen> padding;
      padding.fill(0x5a);
      const auto bytes = i2np::Message::serialize_standard(message).value();
      i2np::tunnel::TunnelDataBuilder builder(local_id);
      builder.with_local_delivery(bytes);
      auto payloads = builder.build(padding, &R::fill_random);
      ASSERT_TRUE(payloads.ok());
      for (auto& payload : payloads.value()) {
        auto iv = std::span<std::uint8_t>(payload).subspan<4, 16>();
        for (const auto& k : keys) {
          crypto::aes::encrypt_tunnel_layer_in_place(k.iv_key.span(), k.layer_key.span(), iv,
                                                     std::span<std::uint8_t>(payload).subspan(20));
        }
        i2np::Message data;
        data.message_type = MessageType::TunnelData;
        data.message_id = 9;
        data.expiration = R::time_since_epoch() + 8s;
        data.payload = std::move(payload);
        EXPECT_TRUE(net.routing_table(A).route_local(std::move(data)).ok());
      }
    });
    net.sim.run_for(1s);
  }

  SimRouters& net;
  std::optional<TunnelPoolParts> parts;
  ids::TunnelId local_id;
  std::vector<TunnelKeys> keys;
};

i2np::Message message(MessageType type, std::uint32_t id, std::vector<std::uint8_t> payload) {
  i2np::Message m;
  m.message_type = type;
  m.message_id = id;
  m.expiration = std::chrono::seconds(2'000'000'000);
  m.payload = std::move(payload);
  return m;
}

std::vector<std::uint8_t> garlic_with_tag(GarlicTag tag) {
  std::vector<std::uint8_t> p(60, 0x11);
  std::copy(tag.begin(), tag.end(), p.begin() + 4);
  return p;
}

TEST(PoolInbound, WhatLeavesTheInboundTunnelReachesListenersOwnerAndPool) {
  korvalen_base::log::CaptureLogs logs;
  SimRouters net(3);
  InboundPool pool(net);
  auto& context = pool.parts->context;
  auto& owner = pool.parts->handle;

  auto poll_listener = [&](ListenerReceiver& rx) {
    std::optional<i2np::Message> got;
    net.on(A, [&](korvalen_base::task::Context& cx) {
      auto polled = rx.poll(cx);
      if (polled.is_ready()) got = polled.take();
    });
    return got;
  };

  // Garlic under a listener's id.
  auto by_id = context.insert_listener(&R::random_u64);
  pool.arrive(message(MessageType::Garlic, by_id.message_id.value(), garlic_with_tag({7, 7, 7, 7, 7, 7, 7, 7})));
  auto got = poll_listener(by_id.receiver);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message_type, MessageType::Garlic);

  // Garlic whose tag is registered for J, under another id.
  auto j = context.insert_listener(&R::random_u64);
  const GarlicTag tag{1, 2, 3, 4, 5, 6, 7, 8};
  context.register_garlic_tag(j.message_id, tag);
  pool.arrive(message(MessageType::Garlic, 4242, garlic_with_tag(tag)));
  got = poll_listener(j.receiver);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message_id, 4242u);
  EXPECT_EQ(context.garlic_tag_count(), 0u);
  EXPECT_EQ(context.message_tag_count(), 0u);

  // A DatabaseStore goes to the owner; the listener under its id stays.
  auto store_listener = context.insert_listener(&R::random_u64);
  pool.arrive(message(MessageType::DatabaseStore, store_listener.message_id.value(), {1, 2, 3}));
  std::optional<TunnelPoolEvent> event;
  net.on(A, [&](korvalen_base::task::Context& cx) {
    auto polled = owner.poll_next(cx);
    if (polled.is_ready()) event = polled.take();
  });
  ASSERT_TRUE(event);
  ASSERT_TRUE(std::holds_alternative<TunnelPoolEvent::Message>(event->value));
  EXPECT_EQ(std::get<TunnelPoolEvent::Message>(event->value).message.message_type, MessageType::DatabaseStore);
  EXPECT_EQ(context.listener_count(), 1u);

  // An unclaimed DeliveryStatus is the pool's; a garlic of 11 bytes is refused and the next
  // message still arrives.
  pool.arrive(message(MessageType::Garlic, 1, std::vector<std::uint8_t>(11, 3)));
  EXPECT_TRUE(logs.contains("failed to route message"));
  pool.arrive(message(MessageType::DeliveryStatus, 555, {0, 0, 0, 1}));
  std::optional<TunnelPoolMessage> pooled;
  net.on(A, [&](korvalen_base::task::Context& cx) {
    auto polled = context.poll_message(cx);
    if (polled.is_ready()) pooled = polled.take();
  });
  ASSERT_TRUE(pooled);
  ASSERT_TRUE(std::holds_alternative<TunnelPoolMessage::Message>(pooled->value));
  EXPECT_EQ(std::get<TunnelPoolMessage::Message>(pooled->value).message.message_id, 555u);
}

}  // namespace
}  // namespace korvalen_core::tunnel::pool
