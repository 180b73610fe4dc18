// Transit at real routers: five Router<SimRuntime>s with real NTCP2. Router A writes build
// records by hand (or builds its own tunnels) and sends them over its connection to B; B's
// transit manager answers in the record and passes the build on, here back to A, which opens its
// reply. What B refuses (its tunnel limit, a live tunnel id, a record naming B as its own next
// hop), what it drops unanswered (a replayed record), how long its graceful shutdown lasts while
// traffic keeps flowing, and how much of a flood at ten times a tunnel's rate it lets through.
#include <gtest/gtest.h>

#include "korvalen-core/tunnel/hop/pending_tunnel.hpp"
#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-core/tunnel/pool/context.hpp"
#include "korvalen-core/tunnel/testing/sim_pool_tunnels.hpp"
#include "korvalen-core/tunnel/testing/sim_routers.hpp"
#include "korvalen-core/tunnel/transit/testing/transit_harness.hpp"
#include "korvalen-core/tunnel/tunnel_keys.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::tunnel::hop {
namespace {

using namespace std::chrono_literals;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using R = korvalen_runtime::sim::SimRuntime;
using PoolContext = pool::TunnelPoolContextHandle;
using Pending = PendingTunnel<R, PoolContext>;
using i2np::HopRole;
using testing::SimRouters;

constexpr std::size_t A = 0, B = 1, C = 2;
// What a participant counts for one TunnelData it takes: the payload and 11 bytes.
constexpr std::uint64_t kTakenTunnelData = 1028 + 11;

// One record for a hop, written by A; `reply` waits at A when the record names A as next router.
struct Sent {
  transit::testing::SealedRecord sealed;
  std::vector<std::uint8_t> message;
  std::shared_ptr<std::optional<ListenerReceiver>> reply = std::make_shared<std::optional<ListenerReceiver>>();
};

// A tunnel at A that counts what arrives on it.
struct Sink {
  ids::TunnelId id{0};
  std::shared_ptr<std::size_t> count = std::make_shared<std::size_t>(0);
};

struct Hops {
  SimRouters net;
  std::optional<pool::TunnelPoolParts> pool;
  std::uint8_t next_ephemeral = 1;

  explicit Hops(SimRouters::Adjust adjust = {}) : net(5, 16, SimRouters::Pools::Idle, std::move(adjust)) {
    net.on(A, [&](Context&) { pool.emplace(pool::TunnelPoolContext::create<R>(pool::TunnelPoolConfig{"client"})); });
  }

  std::array<std::uint8_t, 32> hash_of(std::size_t i) {
    std::array<std::uint8_t, 32> h;
    std::copy(net.router_hash(i).begin(), net.router_hash(i).end(), h.begin());
    return h;
  }
  std::uint64_t counter(std::size_t i, std::string_view name) { return net.metrics(i).counter_value(name).value_or(0); }
  double open(std::size_t i) { return net.metrics(i).gauge_value(metrics::kTransitTunnelsCount).value_or(0); }

  // A ShortTunnelBuild of two slots, the hop's record first, sent from A to the hop.
  Sent send_record(std::size_t hop, HopRole role, std::uint32_t tunnel_id, std::uint32_t next_tunnel_id,
                   std::size_t next_router) {
    Sent sent;
    net.on(A, [&](Context&) {
      std::uint32_t next_message_id = static_cast<std::uint32_t>(R::random_u64());
      if (next_router == A) {
        auto [id, rx] = net.routing_table(A).insert_listener(&R::random_u64);
        next_message_id = id.value();
        sent.reply->emplace(std::move(rx));
      }
      const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(R::time_since_epoch()).count();
      const auto next = hash_of(next_router);
      const auto clear = i2np::tunnel::build::ShortTunnelBuildRecord::serialize_fields(
          ids::TunnelId(tunnel_id), ids::TunnelId(next_tunnel_id), next, role, static_cast<std::uint32_t>(minutes), 600,
          next_message_id);
      sent.sealed = transit::testing::seal_short_record(net.noise(hop), net.router_hash(hop),
                                                        transit::testing::filled(next_ephemeral++), clear);
      std::vector<std::uint8_t> payload(1 + 2 * kShortSlotLen);
      payload[0] = 2;
      std::copy(sent.sealed.slot.begin(), sent.sealed.slot.end(), payload.begin() + 1);
      R::fill_random(std::span(payload).subspan(1 + kShortSlotLen));
      i2np::Message message{i2np::MessageType::ShortTunnelBuild, static_cast<std::uint32_t>(R::random_u64()),
                            R::time_since_epoch() + 60s, std::move(payload)};
      sent.message = i2np::Message::serialize_short(message).value();
      EXPECT_TRUE(net.routing_table(A).send_message(net.router_id(hop), sent.message).ok());
    });
    return sent;
  }

  void send_again(std::size_t hop, const Sent& sent) {
    net.on(A, [&](Context&) { EXPECT_TRUE(net.routing_table(A).send_message(net.router_id(hop), sent.message).ok()); });
  }

  // The status the hop wrote in the record's slot of the build it passed on to A.
  std::optional<std::uint8_t> status(const Sent& sent, HopRole role) {
    std::optional<i2np::Message> got;
    net.on(A, [&](Context& cx) {
      if (auto r = (*sent.reply)->poll(cx); r.is_ready()) got = r.take();
    });
    if (!got || got->payload.size() < 1 + kShortSlotLen) return std::nullopt;
    auto ck = sent.sealed.chaining_key;
    auto keys = noise::derive_short_record_keys(ck, role);
    std::vector<std::uint8_t> slot(got->payload.begin() + 1, got->payload.begin() + 1 + kShortSlotLen);
    auto cipher = crypto::chachapoly::ChaChaPoly::with_nonce(keys.reply_key->span(), 0);
    if (!cipher.decrypt_with_ad(sent.sealed.state_hash, slot).ok()) return std::nullopt;
    return slot[transit::kShortStatusOffset];
  }

  Sink sink() {
    Sink sink;
    net.on(A, [&](Context&) {
      auto [id, rx] = net.routing_table(A).insert_tunnel(1 << 20, &R::random_u64);
      sink.id = id;
      auto receiver = std::make_shared<MessageReceiver>(std::move(rx));
      net.host(A).spawn(korvalen_base::task::poll_fn([receiver, count = sink.count](Context& cx) -> Poll<Unit> {
        for (;;) {
          auto next = receiver->poll_recv(cx);
          if (next.is_pending()) return korvalen_base::task::Pending;
          if (!next.take()) return Unit{};
          ++*count;
        }
      }));
    });
    return sink;
  }

  void send_tunnel_data(std::size_t hop, std::uint32_t tunnel_id, std::size_t count = 1) {
    net.on(A, [&](Context&) {
      for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> payload(1028);
        primitives::wire::store_be32(payload.data(), tunnel_id);
        R::fill_random(std::span(payload).subspan(4));
        i2np::Message message{i2np::MessageType::TunnelData, static_cast<std::uint32_t>(R::random_u64()),
                              R::time_since_epoch() + 8s, std::move(payload)};
        (void)net.routing_table(A).send_message(net.router_id(hop), i2np::Message::serialize_short(message).value());
      }
    });
  }

  // An inbound tunnel of A through `path` (gateway first), built with A's own build code; the
  // reply is read as A's pool would, outcome list included.
  Result<InboundTunnel<R, PoolContext>, OutcomeList> build_inbound(const std::vector<std::size_t>& path) {
    std::optional<Pending> pending;
    auto reply = std::make_shared<std::optional<ListenerReceiver>>();
    net.on(A, [&](Context&) {
      auto table = net.routing_table(A);
      auto [tunnel_id, rx] = table.insert_tunnel(kTunnelChannelCapacity, &R::random_u64);
      auto [message_id, reply_rx] = table.insert_listener(&R::random_u64);
      reply->emplace(std::move(reply_rx));
      TunnelBuildParameters<R, PoolContext> p{"client", {}, InboundBuild{tunnel_id, hash_of(A)}, net.noise(A),
                                              InboundReceiver<PoolContext>{std::move(rx), pool->context_handle},
                                              message_id.value(), {}};
      for (std::size_t i : path) p.hops.push_back(HopSpec{hash_of(i), net.static_public_key(i)});
      auto created = Pending::create_inbound(std::move(p)).value();
      EXPECT_TRUE(
          table.send_message(created.first_hop, i2np::Message::serialize_short(created.message).value()).ok());
      pending.emplace(std::move(created.pending));
    });
    net.sim.run_for(10s);
    std::optional<i2np::Message> got;
    net.on(A, [&](Context& cx) {
      if (auto r = (*reply)->poll(cx); r.is_ready()) got = r.take();
    });
    if (!got) return err(no_answers(pending->hops()));
    return Pending::on_inbound_build_reply(std::move(*pending), std::move(*got));
  }
};

TEST(TransitAtRealRouters, HopWithALimitOfTwoRefusesTheThirdBuildWithStatus30) {
  Hops w([](std::size_t i, config::RouterConfig& config) {
    if (i == B) config.transit = config::TransitConfig{2};
  });
  for (int round = 0; round < 2; ++round) {
    auto built = w.build_inbound({B, C});
    ASSERT_TRUE(built.ok()) << "build " << round;
  }
  auto third = w.build_inbound({B, C});
  ASSERT_FALSE(third.ok());
  const auto& outcomes = third.error();
  ASSERT_EQ(outcomes.size(), 2u);
  // Last hop first: C took its third tunnel; B, at its limit, answered 30 and passed the build on.
  EXPECT_EQ(outcomes[0].first, w.net.router_id(C));
  EXPECT_TRUE(std::holds_alternative<Accepted>(outcomes[0].second));
  EXPECT_EQ(outcomes[1].first, w.net.router_id(B));
  const auto* refused = std::get_if<error::TunnelError>(&outcomes[1].second);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(*refused, error::TunnelError(error::detail::TunnelErrorCases::TunnelRejected{30}));

  EXPECT_EQ(w.counter(B, metrics::kTransitTunnelsAcceptedCount), 2u);
  EXPECT_EQ(w.counter(B, metrics::kTransitTunnelsRejectedCount), 1u);
  EXPECT_EQ(w.open(B), 2.0);
  EXPECT_EQ(w.counter(C, metrics::kTransitTunnelsAcceptedCount), 3u);
}

TEST(TransitAtRealRouters, LiveTunnelIdAndSelfLoopAreRefusedAndAReplayIsDropped) {
  Hops w;
  auto sink = w.sink();
  auto first = w.send_record(B, HopRole::Participant, 7001, sink.id.value(), A);
  w.net.sim.run_for(5s);
  ASSERT_EQ(w.status(first, HopRole::Participant), 0);
  w.send_tunnel_data(B, 7001);
  w.net.sim.run_for(2s);
  EXPECT_EQ(*sink.count, 1u);

  // A new request for the live id is answered with 30; the first tunnel still carries data.
  auto other = w.sink();
  auto reused = w.send_record(B, HopRole::Participant, 7001, other.id.value(), A);
  w.net.sim.run_for(5s);
  EXPECT_EQ(w.status(reused, HopRole::Participant), 30);
  w.send_tunnel_data(B, 7001, 3);
  w.net.sim.run_for(2s);
  EXPECT_EQ(*sink.count, 4u);
  EXPECT_EQ(*other.count, 0u);
  EXPECT_EQ(w.counter(B, metrics::kTransitTunnelsRejectedCount), 1u);

  // The first request again, byte for byte: dropped unanswered, counted, nothing taken.
  const auto dropped = w.counter(B, metrics::kDroppedBuildCount);
  w.send_again(B, first);
  w.net.sim.run_for(5s);
  EXPECT_EQ(w.counter(B, metrics::kDroppedBuildCount), dropped + 1);
  EXPECT_EQ(w.counter(B, metrics::kTransitTunnelsAcceptedCount), 1u);
  EXPECT_EQ(w.counter(B, metrics::kTransitTunnelsRejectedCount), 1u);

  // Records naming B as their own next hop would feed B's tunnel to itself: refused.
  w.send_record(B, HopRole::Participant, 7002, 7002, B);
  w.send_record(B, HopRole::InboundGateway, 7003, 7003, B);
  w.net.sim.run_for(5s);
  EXPECT_EQ(w.counter(B, metrics::kTransitTunnelsRejectedCount), 3u);
  EXPECT_EQ(w.counter(B, metrics::kTransitTunnelsAcceptedCount), 1u);
  EXPECT_EQ(w.open(B), 1.0);
  // Neither id exists at B.
  w.send_tunnel_data(B, 7002, 2);
  w.net.sim.run_for(2s);
  EXPECT_EQ(w.counter(B, metrics::kDroppedDataCount), 2u);
  EXPECT_EQ(*sink.count, 4u);
}

TEST(TransitAtRealRouters, GracefulShutdownWaitsForThreeTunnelsAndEndsWithinTheirLifetimeThoughTrafficFlows) {
  Hops w;
  auto sink = w.sink();
  const std::vector<std::uint32_t> ids = {7101, 7102, 7103};
  for (auto id : ids) {
    auto sent = w.send_record(B, HopRole::Participant, id, sink.id.value(), A);
    w.net.sim.run_for(2s);
    ASSERT_EQ(w.status(sent, HopRole::Participant), 0) << id;
  }
  EXPECT_EQ(w.open(B), 3.0);

  korvalen_base::log::CaptureLogs logs;
  const auto started = w.net.sim.elapsed();
  w.net.router(B).shutdown();
  // Shutting down, B takes no new tunnel but still answers.
  auto late = w.send_record(B, HopRole::Participant, 7104, sink.id.value(), A);
  w.net.sim.run_for(2s);
  EXPECT_EQ(w.status(late, HopRole::Participant), 30);
  std::size_t carried_late = 0;
  while (!w.net.ended(B) && w.net.sim.elapsed() - started < 800s) {
    const auto before = *sink.count;
    for (auto id : ids) w.send_tunnel_data(B, id);
    w.net.sim.run_for(10s);
    if (w.net.sim.elapsed() - started > 500s) carried_late += *sink.count - before;
  }
  ASSERT_TRUE(w.net.ended(B));
  EXPECT_LE(w.net.sim.elapsed() - started, 740s);
  const auto waiting = logs.find("waiting for transit tunnels to expire");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->field("num_tunnels").value_or(""), "3");
  // Until late in their lifetime the three tunnels still carried what A sent.
  EXPECT_GT(carried_late, 0u);
}

TEST(TransitAtRealRouters, FloodAtTenTimesATunnelsRateGetsNoMoreThanTheRateThrough) {
  Hops w;
  auto sink = w.sink();
  auto sent = w.send_record(B, HopRole::Participant, 7201, sink.id.value(), A);
  w.net.sim.run_for(2s);
  ASSERT_EQ(w.status(sent, HopRole::Participant), 0);

  // 20 MiB/s for one second, in steps of one millisecond.
  const transit::TransitLimits limits;
  const std::size_t per_ms = static_cast<std::size_t>(10 * limits.tunnel_bytes_per_second / kTakenTunnelData / 1000);
  const auto started = w.net.sim.elapsed();
  for (int ms = 0; ms < 1000; ++ms) {
    w.send_tunnel_data(B, 7201, per_ms);
    w.net.sim.run_for(1ms);
  }
  const auto flooded = w.net.sim.elapsed() - started;
  w.net.sim.run_for(5s);

  const double seconds = std::chrono::duration<double>(flooded).count() + 0.1;
  const double allowed = (static_cast<double>(limits.tunnel_burst_bytes) +
                          seconds * static_cast<double>(limits.tunnel_bytes_per_second)) /
                         static_cast<double>(kTakenTunnelData);
  EXPECT_LE(static_cast<double>(*sink.count), allowed);
  EXPECT_GE(static_cast<double>(*sink.count), 0.9 * static_cast<double>(limits.tunnel_burst_bytes) /
                                                   static_cast<double>(kTakenTunnelData));
  // Every message either went through or was dropped and counted.
  EXPECT_EQ(*sink.count + w.counter(B, metrics::kTransitDroppedRateCount) + w.counter(B, metrics::kDroppedDataCount),
            per_ms * 1000);
  // The tunnel outlives the flood.
  w.net.sim.run_for(2s);
  const auto before = *sink.count;
  w.send_tunnel_data(B, 7201);
  w.net.sim.run_for(2s);
  EXPECT_EQ(*sink.count, before + 1);
}

}  // namespace
}  // namespace korvalen_core::tunnel::hop
