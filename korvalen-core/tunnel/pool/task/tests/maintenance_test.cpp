// Pool maintenance on one router without transports: how many builds a call starts, which tunnel
// a build borrows, and what is undone when a build cannot be made or the pool ends.
#include "korvalen-core/tunnel/pool/task/maintenance.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/tunnel/pool/task/tests/pool_world.hpp"
#include "korvalen-util/log/capture.hpp"

namespace korvalen_core::tunnel::pool::task::testing {
namespace {

using namespace std::chrono_literals;
using korvalen_util::log::CaptureLogs;

std::size_t with_feedback(const std::vector<TunnelManagerMessage>& sent) {
  std::size_t n = 0;
  for (const auto& m : sent) n += std::holds_alternative<TunnelManagerMessage::RouterDeliveryWithFeedback>(m.value);
  return n;
}

TEST(PoolMaintenance, ANewPoolBuildsWhatIsMissingThroughZeroHopTunnelsAndDirectRequests) {
  struct Case {
    const char* name;
    std::size_t routers;
    std::size_t builds_each_way;
  };
  for (const Case c : {Case{"no routers", 0, 0}, Case{"enough routers", 6, 3}}) {
    SCOPED_TRACE(c.name);
    CaptureLogs logs;
    PoolWorld w(c.routers);
    w.on([&](auto&) {
      auto parts = TunnelPoolContext::create<R>(config("exploratory", 3, 3));
      auto selector = w.exploratory_selector(parts);
      auto [pool, handle] = ExploratoryPool::create(std::move(parts), std::move(selector), *w.table, *w.ctx);
      maintain_pool(pool.state());
      EXPECT_EQ(pool.state().pending_outbound.len(), c.builds_each_way);
      EXPECT_EQ(pool.state().pending_inbound.len(), c.builds_each_way);
    });
    EXPECT_EQ(logs.count("not enough routers for outbound tunnel build"), 3 - c.builds_each_way);
    EXPECT_EQ(logs.count("not enough routers for inbound tunnel build"), 3 - c.builds_each_way);
    EXPECT_EQ(logs.count("build outbound tunnel via 0-hop tunnel"), c.builds_each_way);
    EXPECT_EQ(logs.count("no outbound tunnel available, send build request to router"), c.builds_each_way);
    // Every build message goes straight to its first hop with a dial feedback.
    EXPECT_EQ(with_feedback(w.sent()), 2 * c.builds_each_way);
    EXPECT_EQ(w.gauge(metrics::kPendingOutboundTunnelCount), static_cast<double>(c.builds_each_way));
    EXPECT_EQ(w.gauge(metrics::kPendingInboundTunnelCount), static_cast<double>(c.builds_each_way));
  }
}

TEST(PoolMaintenance, ExpiringTunnelsCountAsMissingAndBuildsInFlightAsPresent) {
  struct Case {
    const char* name;
    std::size_t built;
    std::size_t expiring;
    std::size_t first_call;
  };
  for (const Case c : {Case{"3 built, 2 expiring", 3, 2, 2}, Case{"1 built", 1, 0, 2}, Case{"3 built", 3, 0, 0}}) {
    SCOPED_TRACE(c.name);
    PoolWorld w(6);
    w.on([&](auto&) {
      auto parts = TunnelPoolContext::create<R>(config("exploratory", 0, 3));
      auto selector = w.exploratory_selector(parts);
      auto [pool, handle] = ExploratoryPool::create(std::move(parts), std::move(selector), *w.table, *w.ctx);
      auto& s = pool.state();
      for (std::uint32_t i = 0; i < c.built; ++i) {
        s.outbound_tunnels.emplace(ids::TunnelId(i + 1), w.outbound_tunnel(ids::TunnelId(i + 1)));
        if (i < c.expiring) s.expiring_outbound.insert(ids::TunnelId(i + 1));
      }
      maintain_pool(s);
      EXPECT_EQ(s.pending_outbound.len(), c.first_call);
      EXPECT_EQ(with_feedback(w.sent()), c.first_call);
      // The builds just started are in flight: nothing more is missing.
      maintain_pool(s);
      EXPECT_EQ(s.pending_outbound.len(), c.first_call);
      EXPECT_EQ(with_feedback(w.sent()), 0u);
      // No new outbound id collides with a live one.
      for (std::uint32_t i = 0; i < c.built; ++i) EXPECT_FALSE(s.pending_outbound_ids.contains(ids::TunnelId(i + 1)));
    });
  }
}

TEST(PoolMaintenance, AClientPoolWithoutTunnelsBorrowsTheExploratoryOnes) {
  CaptureLogs logs;
  PoolWorld w(6);
  w.on([&](auto& cx) {
    auto exploratory_parts = TunnelPoolContext::create<R>(config("exploratory", 3, 3));
    auto exploratory = w.exploratory_selector(exploratory_parts);
    const ids::TunnelId gateway_tunnel(0x6a7e), send_tunnel(0x5e4d);
    exploratory.add_inbound_tunnel(gateway_tunnel, w.routers[5].id(), w.hop_set(4));
    exploratory.add_outbound_tunnel(send_tunnel, w.hop_set(2));

    auto parts = TunnelPoolContext::create<R>(config("client", 1, 1));
    auto selector = Client::create(exploratory, parts.context_handle);
    auto [pool, handle] = ClientPool::create(std::move(parts), std::move(selector), *w.table, *w.ctx);
    maintain_pool(pool.state());

    // The outbound build's reply comes back through the exploratory tunnel: its listener and
    // garlic tag wait in the exploratory context, and no zero-hop tunnel was made.
    const auto& context = exploratory_parts.context;
    EXPECT_EQ(context.listener_count(), 1u);
    EXPECT_EQ(context.garlic_tag_count(), 1u);
    EXPECT_EQ(pool.state().context.listener_count(), 0u);
    auto via = logs.find("build outbound tunnel via existing inbound tunnel");
    ASSERT_TRUE(via);
    EXPECT_EQ(via->field("gateway"), std::to_string(gateway_tunnel.value()));
    EXPECT_FALSE(logs.contains("build outbound tunnel via 0-hop tunnel"));

    // The inbound build's request leaves through the exploratory outbound tunnel: it waits on the
    // exploratory pool's message channel.
    auto queued = exploratory_parts.context.poll_message(cx);
    ASSERT_TRUE(queued.is_ready());
    auto message = queued.take();
    ASSERT_TRUE(message);
    auto* request = std::get_if<TunnelPoolMessage::RouterDeliveryWithFeedback>(&message->value);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->tunnel_id, send_tunnel);
    EXPECT_EQ(w.samples(metrics::kTunnelNumFragments), 1u);
    // Only the outbound build went straight to its first hop.
    EXPECT_EQ(with_feedback(w.sent()), 1u);
  });
}

TEST(PoolMaintenance, ABuildThatCannotBeMadeLeavesNothingRegistered) {
  // Nine hops outbound and eight inbound are more than a build message holds.
  for (bool reply_tunnel : {false, true}) {
    SCOPED_TRACE(reply_tunnel ? "reply through a pool tunnel" : "reply through a zero-hop tunnel");
    CaptureLogs logs;
    PoolWorld w(12);
    w.on([&](auto&) {
      auto parts = TunnelPoolContext::create<R>(TunnelPoolConfig{"exploratory", 2, 8, 2, 9});
      auto selector = w.exploratory_selector(parts);
      if (reply_tunnel) selector.add_inbound_tunnel(ids::TunnelId(0x77), w.routers[0].id(), w.hop_set(0));
      auto [pool, handle] = ExploratoryPool::create(std::move(parts), std::move(selector), *w.table, *w.ctx);
      maintain_pool(pool.state());
      EXPECT_EQ(pool.state().pending_outbound.len(), 0u);
      EXPECT_EQ(pool.state().pending_inbound.len(), 0u);
      EXPECT_EQ(pool.state().context.listener_count(), 0u);
      EXPECT_EQ(pool.state().context.garlic_tag_count(), 0u);
    });
    EXPECT_EQ(logs.count("failed to create outbound tunnel"), 2u);
    EXPECT_EQ(logs.count("failed to create inbound tunnel"), 2u);
    for (const auto& e : logs.events()) {
      if (e.message == "build outbound tunnel via 0-hop tunnel") {
        EXPECT_FALSE(w.routes_tunnel(ids::TunnelId(static_cast<std::uint32_t>(std::stoul(*e.field("gateway"))))));
      }
      if (e.message == "failed to create inbound tunnel") {
        EXPECT_FALSE(w.routes_tunnel(ids::TunnelId(static_cast<std::uint32_t>(std::stoul(*e.field("tunnel_id"))))));
        EXPECT_FALSE(w.table_listens(ids::MessageId(static_cast<std::uint32_t>(std::stoul(*e.field("message_id"))))));
      }
    }
    EXPECT_EQ(logs.count("build outbound tunnel via 0-hop tunnel"), reply_tunnel ? 0u : 2u);
    EXPECT_TRUE(w.sent().empty());
    EXPECT_EQ(w.gauge(metrics::kPendingOutboundTunnelCount), 0);
    EXPECT_EQ(w.gauge(metrics::kPendingInboundTunnelCount), 0);
  }
}

TEST(PoolMaintenance, APoolThatEndsTakesItsInboundIdsAndItsTunnelStatisticsWithIt) {
  PoolWorld w(6);
  std::optional<Exploratory> kept;
  std::vector<ids::TunnelId> pending_ids;
  w.on([&](auto&) {
    auto parts = TunnelPoolContext::create<R>(config("exploratory", 3, 0));
    kept.emplace(w.exploratory_selector(parts));
    auto [pool, handle] = ExploratoryPool::create(std::move(parts), *kept, *w.table, *w.ctx);
    auto& s = pool.state();
    s.selector.add_outbound_tunnel(ids::TunnelId(5), w.hop_set(0));
    maintain_pool(s);
    pending_ids.assign(s.pending_inbound_ids.begin(), s.pending_inbound_ids.end());
    EXPECT_EQ(kept->usage().num_tunnels(), 1u);
  });
  ASSERT_EQ(pending_ids.size(), 3u);
  // The pool is gone with its builds in flight: their tunnel ids no longer reach anything, and
  // its live tunnel no longer counts for the hop choice of the other pools.
  for (const auto id : pending_ids) EXPECT_FALSE(w.routes_tunnel(id));
  EXPECT_EQ(kept->usage().num_tunnels(), 0u);
  EXPECT_EQ(kept->usage().usage(w.routers[0].id()), 0u);
}

}  // namespace
}  // namespace korvalen_core::tunnel::pool::task::testing
