/*
 * Checks the two channel ends that make_tunnel_pool_channels returns, with no pool task running:
 * the test holds the owner's handle and plays the pool through `ends`. Messages go in through a
 * sender built from the handle and are read back from the pool's receiver. Events go the other way
 * and are polled from the handle. The later tests cover the bounds and endings of these channels:
 * a full queue, a side that has gone away, and a shutdown that is requested or implied by dropping
 * the handle.
 */
#include "korvalen-core/tunnel/pool/handle.hpp"

#include <gtest/gtest.h>

namespace korvalen_core::tunnel::pool {
namespace {

using korvalen_base::task::Context;
using korvalen_base::task::Waker;
using primitives::RouterId;
using primitives::TunnelId;

// Equal bytes give equal ids, so router(1) in a case and router(1) in its check compare equal
// while router(2) does not.
RouterId router(std::uint8_t byte) { return RouterId::from(std::vector<std::uint8_t>(32, byte)); }

// Does not wait: the message has to be queued before the call, which holds here because try_send
// comes first.
TunnelPoolMessage receive(PoolMessageReceiver& rx) {
  auto next = rx.try_recv();
  EXPECT_TRUE(next.ok());
  return std::move(next).value();
}

TEST(TunnelSender, BuildsTheElementOfItsLastDeliveryAndPin) {
  struct Case {
    const char* name;
    // The return type makes each case end in an addressed sender, the only form that try_send
    // accepts.
    std::function<TunnelSender::Addressed(TunnelSender)> configure;
    bool tunnel_delivery;
    std::optional<TunnelId> outbound;
  };
  // In "router then tunnel" the two deliveries name different routers, so anything left over from
  // the first would show up as router(2) where router(1) is expected.
  const std::vector<Case> cases = {
      {"router", [](TunnelSender s) { return std::move(s).router_delivery(router(1)); }, false, std::nullopt},
      {"router pinned",
       [](TunnelSender s) { return std::move(s).router_delivery(router(1)).with_outbound_tunnel(TunnelId(7)); }, false,
       TunnelId(7)},
      {"router then tunnel",
       [](TunnelSender s) { return std::move(s).router_delivery(router(2)).tunnel_delivery(router(1), TunnelId(9)); },
       true, std::nullopt},
      {"tunnel pinned",
       [](TunnelSender s) { return std::move(s).tunnel_delivery(router(1), TunnelId(9)).with_outbound_tunnel(TunnelId(3)); },
       true, TunnelId(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New channels for each case, so the element received can only be the one this case sent.
    auto [handle, ends] = make_tunnel_pool_channels(TunnelPoolConfig{"test"});
    ASSERT_TRUE(c.configure(TunnelSender::create(handle, {1, 2, 3})).try_send().ok());
    auto element = receive(ends.message_rx);
    if (c.tunnel_delivery) {
      // get_if gives null for another alternative, and the assertion stops the test before the
      // pointer is used.
      auto* tunnel = std::get_if<TunnelPoolMessage::TunnelDelivery>(&element.value);
      ASSERT_NE(tunnel, nullptr);
      EXPECT_EQ(tunnel->router_id, router(1));
      EXPECT_EQ(tunnel->tunnel_id, TunnelId(9));
      EXPECT_EQ(tunnel->message, (std::vector<std::uint8_t>{1, 2, 3}));
      EXPECT_EQ(tunnel->outbound_tunnel, c.outbound);
    } else {
      auto* direct = std::get_if<TunnelPoolMessage::RouterDelivery>(&element.value);
      ASSERT_NE(direct, nullptr);
      EXPECT_EQ(direct->router_id, router(1));
      EXPECT_EQ(direct->message, (std::vector<std::uint8_t>{1, 2, 3}));
      EXPECT_EQ(direct->outbound_tunnel, c.outbound);
    }
  }
}

// Only a sender that knows its delivery can be sent, pinned before or after the delivery.
template <class S>
concept Sendable = requires(S s) { std::move(s).try_send(); };
static_assert(!Sendable<TunnelSender>);
static_assert(Sendable<TunnelSender::Addressed>);
// The cases above pin after the delivery; this covers the opposite order, at compile time only.
static_assert(Sendable<decltype(std::declval<TunnelSender>().with_outbound_tunnel(TunnelId(1)).router_delivery(
                  std::declval<RouterId>()))>);

TEST(TunnelSender, FullAndClosedChannelsRefuse) {
  auto [handle, ends] = make_tunnel_pool_channels(TunnelPoolConfig{"test"});
  // The queue is filled through this separate sender and the refusal is then seen through the
  // handle, which shows that both feed one queue with one limit.
  auto sender = handle.sender();
  for (std::size_t i = 0; i < kPoolMessageCapacity; ++i) {
    ASSERT_TRUE(TunnelSender::create(sender, {1}).router_delivery(router(1)).try_send().ok());
  }
  auto full = TunnelSender::create(handle, {2}).router_delivery(router(1)).try_send();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), error::ChannelError::Full);
  // The refused message must not have been queued or have pushed another one out.
  EXPECT_EQ(ends.message_rx.len(), kPoolMessageCapacity);

  // Assigning an empty receiver destroys the old one, which closes the channel. The queue was full
  // until now, yet the next send has to report Closed and not Full.
  ends.message_rx = PoolMessageReceiver();  // the pool is gone
  auto closed = TunnelSender::create(handle, {3}).tunnel_delivery(router(1), TunnelId(1)).try_send();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), error::ChannelError::Closed);
}

TEST(TunnelPoolHandle, ShutdownReachesThePoolOnceAndDroppingTheHandleCountsAsShutdown) {
  Context cx(Waker::noop());
  {
    auto [handle, ends] = make_tunnel_pool_channels(TunnelPoolConfig{"test"});
    EXPECT_TRUE(ends.shutdown_rx.poll(cx).is_pending());
    handle.shutdown();
    // A second request must be harmless, as the first has already used up the one signal.
    handle.shutdown();
    auto request = ends.shutdown_rx.poll(cx);
    ASSERT_TRUE(request.is_ready());
    EXPECT_TRUE(request->has_value());  // fired, not dropped
  }
  {
    auto [handle, ends] = make_tunnel_pool_channels(TunnelPoolConfig{"test"});
    { auto gone = std::move(handle); }
    // The handle was moved into an inner scope and destroyed there, so the receiver is ready but
    // carries no value, unlike the explicit request above.
    auto request = ends.shutdown_rx.poll(cx);
    ASSERT_TRUE(request.is_ready());
    EXPECT_FALSE(request->has_value());
  }
}

TEST(TunnelPoolHandle, EventsArriveInOrderAndEndWithThePoolsSenders) {
  Context cx(Waker::noop());
  auto [handle, ends] = make_tunnel_pool_channels(TunnelPoolConfig{"exploratory"});
  EXPECT_EQ(handle.config().name, "exploratory");
  EXPECT_TRUE(handle.poll_next(cx).is_pending());
  const primitives::Lease lease{router(4), TunnelId(5), std::chrono::seconds(600)};
  // This try_send returns something that is empty on success and filled on refusal, so
  // ASSERT_FALSE means the event was accepted.
  ASSERT_FALSE(ends.event_tx.try_send(TunnelPoolEvent{TunnelPoolEvent::OutboundTunnelBuilt{TunnelId(1)}}));
  ASSERT_FALSE(ends.event_tx.try_send(TunnelPoolEvent{TunnelPoolEvent::InboundTunnelBuilt{TunnelId(5), lease}}));
  ASSERT_FALSE(ends.event_tx.try_send(TunnelPoolEvent{TunnelPoolEvent::TunnelPoolShutDown{}}));
  // Three events are queued already, so capacity minus three fills the queue exactly: 3 + 61 = 64.
  for (std::size_t i = 0; i < kPoolEventCapacity - 3; ++i) {
    ASSERT_FALSE(ends.event_tx.try_send(TunnelPoolEvent{TunnelPoolEvent::OutboundTunnelExpired{TunnelId(2)}}));
  }
  EXPECT_TRUE(ends.event_tx.try_send(TunnelPoolEvent{TunnelPoolEvent::OutboundTunnelExpired{TunnelId(2)}}).has_value());  // 64 queued

  // Two layers to check: ready says the poll has an answer, has_value says that answer is an event
  // and not the end of the stream.
  auto first = handle.poll_next(cx);
  ASSERT_TRUE(first.is_ready() && first->has_value());
  EXPECT_EQ((*first)->debug(), "OutboundTunnelBuilt { tunnel_id: TunnelId(1) }");
  auto second = handle.poll_next(cx);
  ASSERT_TRUE(second.is_ready() && second->has_value());
  auto* built = std::get_if<TunnelPoolEvent::InboundTunnelBuilt>(&(*second)->value);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->lease, lease);
  auto third = handle.poll_next(cx);
  ASSERT_TRUE(third.is_ready() && third->has_value());
  EXPECT_TRUE(std::holds_alternative<TunnelPoolEvent::TunnelPoolShutDown>((*third)->value));

  // Dropping the sender must not discard what is queued: the 61 events left after three reads
  // still come out before the end is reported.
  ends.event_tx = PoolEventSender();
  for (std::size_t i = 0; i < kPoolEventCapacity - 3; ++i) ASSERT_TRUE(handle.poll_next(cx).is_ready());
  auto end = handle.poll_next(cx);
  ASSERT_TRUE(end.is_ready());
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace korvalen_core::tunnel::pool
