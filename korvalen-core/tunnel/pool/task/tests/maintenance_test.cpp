// Pool maintenance on one router without transports: how many builds a call starts, which tunnel
// a build borrows, and what is undone when a build cannot be made or the pool ends.
#include "korvalen-core/tunnel/pool/task/maintenance.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/tunnel/pool/task/tests/pool_world.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/tunnel/testing/sim_pool_tunnels.hpp"

namespace korvalen_core::tunnel::pool::task::testing {
namespace {

using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;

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
      // Counted while the pool lives (the pool takes its builds out of the gauges when it ends).
      EXPECT_EQ(w.gauge(metrics::kPendingOutboundTunnelCount), static_cast<double>(c.builds_each_way));
      EXPECT_EQ(w.gauge(metrics::kPendingInboundTunnelCount), static_cast<double>(c.builds_each_way));
    });
    EXPECT_EQ(logs.count("not enough routers for outbound tunnel build"), 3 - c.builds_each_way);
    EXPECT_EQ(logs.count("not enough routers for inbound tunnel build"), 3 - c.builds_each_way);
    EXPECT_EQ(logs.count("build outbound tunnel via 0-hop tunnel"), c.builds_each_way);
    EXPECT_EQ(logs.count("no outbound tunnel available, send build request to router"), c.builds_each_way);
    // Every build message goes straight to its first hop with a dial feedback.
    EXPECT_EQ(with_feedback(w.sent()), 2 * c.builds_each_way);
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
  // The pool is gone with its builds in flight: their tunnel ids no longer reach anything, its
  // live tunnel no longer counts for the hop choice of the other pools, and its builds no longer
  // count among the router's pending tunnels.
  for (const auto id : pending_ids) EXPECT_FALSE(w.routes_tunnel(id));
  EXPECT_EQ(w.gauge(metrics::kPendingInboundTunnelCount), 0);
  EXPECT_EQ(kept->usage().num_tunnels(), 0u);
  EXPECT_EQ(kept->usage().usage(w.routers[0].id()), 0u);
}

}  // namespace
}  // namespace korvalen_core::tunnel::pool::task::testing

namespace korvalen_core::tunnel::pool::task::testing {
namespace {

// Stands in for a transport that cannot reach anyone: every message for another router is
// dropped at once, so its dial feedback reads as closed. The routers asked for are recorded.
auto unreachable_network(ManagerReceiver& manager, std::vector<primitives::RouterId>& asked) {
  return korvalen_base::task::poll_fn(
      [&manager, &asked](korvalen_base::task::Context& cx) -> korvalen_base::task::Poll<korvalen_base::task::Unit> {
        for (;;) {
          auto next = manager.poll_recv(cx);
          if (next.is_pending()) return korvalen_base::task::Pending;
          auto message = next.take();
          if (!message) return korvalen_base::task::Unit{};
          if (auto* m = std::get_if<TunnelManagerMessage::RouterDeliveryWithFeedback>(&message->value)) {
            asked.push_back(m->router_id);
          }
        }
      });
}

// Builds that fail the moment they are sent bring maintenance forward, but not into a loop:
// one run a second, each rebuilding what is missing.
TEST(PoolTask, BuildsThatFailAtOnceAreRetriedOnceASecond) {
  PoolWorld w(6);
  std::vector<primitives::RouterId> asked;
  std::optional<TunnelPoolHandle> owner;
  w.on([&](auto&) {
    auto parts = TunnelPoolContext::create<R>(config("exploratory", 3, 3));
    auto selector = w.exploratory_selector(parts);
    auto [pool, handle] = ExploratoryPool::create(std::move(parts), std::move(selector), *w.table, *w.ctx);
    owner.emplace(std::move(handle));
    R::spawn(std::move(pool));
    R::spawn(unreachable_network(w.manager.second, asked));
  });
  const auto failures = [&] { return w.counter(metrics::kTunnelBuildFailureCount); };
  const auto start = w.sim.now().since_start();
  // Without a bound the pool rebuilds without pause and this stops at once.
  w.sim.run_until([&] { return failures() >= 1000; }, 10500ms);
  const auto elapsed = w.sim.now().since_start() - start;
  EXPECT_GE(elapsed, 10s) << failures() << " failed builds";
  // Six builds at 0 s, then six a second: the failure retries at once a second later, well
  // before the 10-second timer.
  EXPECT_GE(failures(), 6u * 10);
  EXPECT_LE(failures(), 6u * 11);
  EXPECT_EQ(asked.size(), failures());
  EXPECT_EQ(w.gauge(metrics::kPendingInboundTunnelCount), 0);
  EXPECT_EQ(w.gauge(metrics::kPendingOutboundTunnelCount), 0);
}

// An inbound build whose request could not leave the outbound tunnel it was handed to marks
// that tunnel as broken: the next builds go through another one, although the broken one had
// passed its last test.
TEST(PoolTask, AnOutboundTunnelWhoseFirstHopCannotBeReachedIsNotBorrowedAgain) {
  CaptureLogs logs;
  PoolWorld w(6);
  std::vector<primitives::RouterId> asked;
  std::optional<TunnelPoolHandle> owner;
  const ids::TunnelId tested(0x7e57), other(0x0a7e);
  w.on([&](auto&) {
    auto parts = TunnelPoolContext::create<R>(config("exploratory", 2, 0));
    auto selector = w.exploratory_selector(parts);
    auto [pool, handle] = ExploratoryPool::create(std::move(parts), std::move(selector), *w.table, *w.ctx);
    auto& s = pool.state();
    s.outbound_tunnels.emplace(tested, w.outbound_tunnel(tested, 0));
    s.outbound_tunnels.emplace(other, w.outbound_tunnel(other, 2));
    s.selector.add_outbound_tunnel(tested, w.hop_set(0));
    s.selector.add_outbound_tunnel(other, w.hop_set(2));
    s.selector.add_inbound_tunnel(ids::TunnelId(0x1b), w.routers[4].id(), w.hop_set(4));
    s.selector.register_test_success(tested, ids::TunnelId(0x1b));
    owner.emplace(std::move(handle));
    R::spawn(std::move(pool));
    R::spawn(unreachable_network(w.manager.second, asked));
  });
  w.sim.run_for(1500ms);
  // Two requests at 0 s to the tested tunnel's first hop, two at 1 s to the other's.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0], w.routers[0].id());
  EXPECT_EQ(asked[1], w.routers[0].id());
  EXPECT_EQ(asked[2], w.routers[2].id());
  EXPECT_EQ(asked[3], w.routers[2].id());
  // Not being reachable is no hop's fault.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto profile = w.storage->get_profile(w.routers[i].id());
    ASSERT_TRUE(profile) << i;
    EXPECT_EQ(profile->num_unaswered, 0u) << i;
    EXPECT_EQ(profile->num_test_failures, 0u) << i;
  }
}

// A flood of owner messages the pool cannot send on: no tunnel to take them, a pinned tunnel
// gone, or a first hop whose queue (the routing table's channel, never read here) is full. Each
// text goes out once per interval with the count held back, however many messages fail.
TEST(PoolTask, WarningsOfAFloodOfUnsendableMessagesAreLimited) {
  struct Case {
    const char* name;
    bool with_tunnel;
    std::optional<ids::TunnelId> pinned;
    const char* text;
    std::uint64_t held;  // held back by the second line, of the 1,000 messages
  };
  constexpr std::size_t kQueue = 256;  // the routing table's channel, see PoolWorld
  const std::vector<Case> cases = {
      {"no outbound tunnel", false, std::nullopt, "failed to send tunnel message, no outbound tunnel available", 999},
      {"pinned tunnel gone", true, ids::TunnelId(0x99),
       "outbound tunnel specified by routing path doesn't exist", 999},
      {"first hop's queue full", true, std::nullopt, "failed to send tunnel message to router", 999 - kQueue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogs logs;
    PoolWorld w(6);
    std::optional<TunnelPoolHandle> owner;
    const ids::TunnelId tunnel(0x51);
    w.on([&](auto&) {
      auto parts = TunnelPoolContext::create<R>(config("exploratory", 0, 0));
      auto selector = w.exploratory_selector(parts);
      auto [pool, handle] = ExploratoryPool::create(std::move(parts), std::move(selector), *w.table, *w.ctx);
      if (c.with_tunnel) pool.state().outbound_tunnels.emplace(tunnel, w.outbound_tunnel(tunnel, 0));
      owner.emplace(std::move(handle));
      R::spawn(std::move(pool));
    });
    const auto send = [&](std::size_t n) {
      w.on([&](auto&) {
        for (std::size_t i = 0; i < n; ++i) {
          auto sender = TunnelSender::create(*owner, std::vector<std::uint8_t>(100, 7));
          auto addressed = std::move(sender).router_delivery(w.routers[5].id());
          if (c.pinned) addressed = std::move(addressed).with_outbound_tunnel(*c.pinned);
          ASSERT_TRUE(std::move(addressed).try_send().ok());
        }
      });
      w.sim.run_for(100ms);
    };
    send(1000);
    EXPECT_EQ(logs.count(c.text), 1u);
    w.sim.run_for(11s);
    send(1);
    EXPECT_EQ(logs.count(c.text), 2u);
    std::vector<std::string> held;
    for (const auto& e : logs.events())
      if (e.message == c.text) held.push_back(e.field("suppressed").value_or("-"));
    EXPECT_EQ(held, (std::vector<std::string>{"0", std::to_string(c.held)}));
  }
}

}  // namespace
}  // namespace korvalen_core::tunnel::pool::task::testing
