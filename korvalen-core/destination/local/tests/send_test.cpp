// The sending path of a local destination: the I2NP Garlic message it hands to the pool, the
// lease it draws, routing paths (also through leases a newer lease set replaced), messages that
// wait for a fresh lease set (bounded), and sends that fail.

#include <gtest/gtest.h>

#include <set>

#include "korvalen-core/destination/local/tests/fixture.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::destination {
namespace {

using namespace testing;
using korvalen_base::log::CaptureLogs;
using korvalen_runtime::sim::Simulation;
using Delivery = tunnel::pool::TunnelPoolMessage::TunnelDelivery;

// Sends through one local destination on a simulated clock and checks what reaches its pool, what
// it logs and what it asks the network database for. A Sender first caches the remote's lease set
// by feeding a clove through the destination's own garlic handling, then sends by destination id
// or by a path of two tunnel ids, and then drains the pool. Tests move the clock between these
// steps, both to let leases end and to let lookups and their replies be handled. Lease times are
// relative to the clock at the moment of caching, so the order of caching and running matters.
struct World {
  Simulation sim{23};
  World() { sim.set_wall_clock_start(std::chrono::seconds(kWallStart)); }
};

// A destination with a remote whose lease set (pushed in a clove) it caches.
struct Sender {
  // Must stay above `local`: members are built in this order, so the wall clock is set before the
  // harness takes the simulation.
  World world;
  Harness local{world.sim};
  Identity remote;

  // The result is dropped, so a lease set that was not accepted shows only through the sends that
  // follow.
  void cache(std::vector<primitives::Lease> leases, std::optional<std::uint32_t> published = std::nullopt) {
    std::vector<session::OwnedGarlicClove> cloves;
    cloves.push_back(store_clove(remote.id(), remote.lease_set_bytes(std::move(leases), published)));
    (void)local.destination->on_garlic_message(std::move(cloves));
  }
  Result<void, Error> send(std::vector<std::uint8_t> garlic) {
    return local.destination->send_encrypted_message(MessageTarget::destination(remote.id()), std::move(garlic));
  }
  Result<void, Error> send_on(std::uint32_t inbound, std::uint32_t outbound, std::vector<std::uint8_t> garlic) {
    return local.destination->send_encrypted_message(
        MessageTarget::routing_path({remote.id(), primitives::TunnelId(inbound), primitives::TunnelId(outbound)}),
        std::move(garlic));
  }
  // Takes the messages out of the pool, so a second call returns only what was sent since the
  // first. A message of another kind fails the test but is skipped, not dereferenced.
  std::vector<Delivery> sent() {
    std::vector<Delivery> out;
    for (auto& message : local.pool.take_sent()) {
      auto* delivery = std::get_if<Delivery>(&message.value);
      EXPECT_NE(delivery, nullptr);
      if (delivery) out.push_back(std::move(*delivery));
    }
    return out;
  }
};

TEST(DestinationSend, GarlicMessageExpiresEightSecondsAfterTheSendWithAFreshId) {
  Sender s;
  s.cache({lease(1, 7, wall_now() + 600s)});
  // The clock starts on a whole second; 1234 ms gives the send time a fraction, so an expiry cut
  // to seconds would fail the millisecond comparison below.
  s.world.sim.run_for(1234ms);
  const auto at = wall_now();
  const std::vector<std::uint8_t> body = {0, 0, 0, 3, 9, 8, 7};
  ASSERT_TRUE(s.send(body).ok());
  ASSERT_TRUE(s.send(body).ok());
  const auto sent = s.sent();
  ASSERT_EQ(sent.size(), 2u);
  // A set merges equal ids, so a size of 2 proves that two sends of the same body got different
  // ids.
  std::set<std::uint32_t> ids;
  for (const auto& delivery : sent) {
    EXPECT_EQ(delivery.router_id, router(1));
    EXPECT_EQ(delivery.tunnel_id, primitives::TunnelId(7));
    EXPECT_FALSE(delivery.outbound_tunnel);
    const auto message = i2np::Message::parse_standard(delivery.message);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message_type, i2np::MessageType::Garlic);
    EXPECT_EQ(i2np::to_millis(message->expiration), i2np::to_millis(at + 8s));
    EXPECT_EQ(message->payload, body);
    ids.insert(message->message_id);
  }
  EXPECT_EQ(ids.size(), 2u);
}

TEST(DestinationSend, OnlyLeasesThatHaveNotEndedAreDrawn) {
  Sender s;
  // Six seconds on, the first lease has ended but two have not, so the lease set as a whole is
  // still current and messages go out at once instead of waiting.
  s.cache({lease(1, 10, wall_now() + 5s), lease(2, 20, wall_now() + 600s), lease(3, 30, wall_now() + 600s)});
  s.world.sim.run_for(6s);
  std::set<std::uint32_t> used;
  // If the draw is even, 64 sends miss one of the two live leases with a chance of 2 in 2^64, so
  // both tunnels must turn up.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(s.send({0, 0, 0, 1, 5}).ok());
  for (const auto& delivery : s.sent()) used.insert(delivery.tunnel_id.value());
  EXPECT_EQ(used, (std::set<std::uint32_t>{20, 30}));
}

TEST(DestinationSend, RoutingPathPinsItsOutboundTunnelAndOutlivesAReplacedLeaseSet) {
  Sender s;
  s.cache({lease(1, 10, wall_now() + 600s)});
  ASSERT_TRUE(s.send_on(10, 100, {0, 0, 0, 1, 1}).ok());
  // A newer lease set without tunnel 10 replaces the cached one; a path on 10 still works.
  s.world.sim.run_for(1s);
  s.cache({lease(2, 20, wall_now() + 600s)}, wall_seconds());
  // Shows that the newer set really took over; had it been ignored, the next send on tunnel 10
  // would prove nothing.
  ASSERT_EQ(s.local.destination->lease_set(s.remote.id()).leases.at(0).tunnel_id, primitives::TunnelId(20));
  ASSERT_TRUE(s.send_on(10, 101, {0, 0, 0, 1, 2}).ok());
  ASSERT_TRUE(s.send_on(20, 102, {0, 0, 0, 1, 3}).ok());
  const auto sent = s.sent();
  ASSERT_EQ(sent.size(), 3u);
  // The gateway has to come from the lease that owns the tunnel: router 1 for tunnel 10, even
  // after the replacement, and router 2 for tunnel 20.
  const std::uint32_t inbound[] = {10, 10, 20};
  const std::uint8_t gateway[] = {1, 1, 2};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].tunnel_id, primitives::TunnelId(inbound[i]));
    EXPECT_EQ(sent[i].router_id, router(gateway[i]));
    EXPECT_EQ(sent[i].outbound_tunnel, primitives::TunnelId(static_cast<std::uint32_t>(100 + i)));
  }

  CaptureLogs logs;
  // Tunnel 99 was in neither the old nor the new lease set, so the path cannot be resolved and
  // nothing may reach the pool.
  const auto missing = s.send_on(99, 100, {0, 0, 0, 1, 4});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), Error(Error::Missing{}));
  EXPECT_TRUE(logs.contains("lease set for selected ibgw doesn't exist"));
  EXPECT_TRUE(s.sent().empty());
}

TEST(DestinationSend, UnknownRemoteIsAnErrorAndStartsNoLookup) {
  Sender s;
  Identity stranger;
  // The session manager could encrypt for it; only the lease set is missing.
  s.local.destination->session_manager().add_remote_destination(stranger.id(), stranger.encryption.public_key());
  CaptureLogs logs;
  const auto sent = s.local.destination->send_message(MessageTarget::destination(stranger.id()), {1, 2, 3});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), Error(Error::InvalidState{}));
  EXPECT_TRUE(logs.contains("`Destination::encrypt()` called but lease set is missing"));
  // Gives a lookup time to show itself; the same 1 ms is enough for the query in the expired lease
  // set tests.
  s.world.sim.run_for(1ms);
  EXPECT_FALSE(s.local.destination->lookup_in_flight(stranger.id()));
  EXPECT_TRUE(s.local.netdb.take().empty());
  // Strangers' sessions reach this too (their acknowledgements): the line is bounded.
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(s.local.destination->send_encrypted_message(MessageTarget::destination(stranger.id()), {0, 0, 0, 1, 1})
                     .ok());
  }
  // One send_message and 100 encrypted sends make 101 refusals: one is logged and 100 are counted
  // as suppressed.
  EXPECT_EQ(logs.count("`Destination::encrypt()` called but lease set is missing"), 1u);
  EXPECT_GE(s.local.destination->counters().suppressed_log_lines, 100u);
  // Without a key the session manager refuses first.
  Identity unknown;
  const auto refused = s.local.destination->send_message(MessageTarget::destination(unknown.id()), {1});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error(error::SessionError::InvalidState));
}

TEST(DestinationSend, FullPoolChannelIsAnError) {
  Sender s;
  s.cache({lease(1, 10, wall_now() + 600s)});
  // try_send hands back the message it could not place, so the loop ends at the first refusal.
  // Nothing drains the pool afterwards, which keeps the channel full for both sends.
  auto filler = s.local.pool.ends.message_tx;
  while (!filler.try_send(tunnel::pool::TunnelPoolMessage{tunnel::pool::TunnelPoolMessage::RouterDelivery{
      router(9), {}, std::nullopt}})) {
  }
  CaptureLogs logs;
  const auto by_lease = s.send({0, 0, 0, 1, 1});
  ASSERT_FALSE(by_lease.ok());
  EXPECT_EQ(by_lease.error(), Error(error::ChannelError::Full));
  EXPECT_TRUE(logs.contains("failed to send message to tunnel"));
  // Tunnel 10 is in the cached set, so the path resolves and the error can come only from the full
  // channel.
  const auto by_path = s.send_on(10, 100, {0, 0, 0, 1, 1});
  ASSERT_FALSE(by_path.ok());
  EXPECT_EQ(by_path.error(), Error(error::ChannelError::Full));
  EXPECT_TRUE(logs.contains("failed to send message to tunnel via routing path"));
}

TEST(DestinationSend, ExpiredLeaseSetQueuesAtMost64AndTheOldestGoFirst) {
  Sender s;
  s.cache({lease(1, 10, wall_now() + 5s)});
  s.world.sim.run_for(6s);
  CaptureLogs logs;
  // The path message is number 0 of the 70 and waits in the same queue as the others. Each send
  // reports success, even those that push an older message out.
  ASSERT_TRUE(s.send_on(10, 100, {0, 0, 0, 1, 0}).ok());
  for (std::uint8_t i = 1; i < 70; ++i) ASSERT_TRUE(s.send({0, 0, 0, 1, i}).ok());
  EXPECT_EQ(logs.count("postpone outbound message, remote lease set is expired"), 70u);
  const auto* entry = s.local.destination->remote(s.remote.id());
  ASSERT_EQ(entry->pending_messages.size(), kMaxPendingMessages);
  // 70 messages less 64 places leaves 6 dropped, numbers 0 to 5, so number 6 is now in front.
  EXPECT_EQ(entry->pending_messages.front().message.back(), 6);  // 0 to 5 went first
  EXPECT_EQ(s.local.destination->cache_counters().pending_overflow, 6u);
  EXPECT_TRUE(s.sent().empty());

  // The lookup brings a fresh lease set: the 64 left go out in their order.
  s.world.sim.run_for(1ms);
  auto queries = s.local.netdb.take_lease_set_queries();
  // All 70 waiting messages share a single lookup.
  ASSERT_EQ(queries.size(), 1u);
  (void)queries[0].tx.send(s.remote.lease_set({lease(4, 40, wall_now() + 600s)}));
  s.world.sim.run_for(1ms);
  const auto sent = s.sent();
  ASSERT_EQ(sent.size(), kMaxPendingMessages);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].tunnel_id, primitives::TunnelId(40));
    EXPECT_FALSE(sent[i].outbound_tunnel);
    // The first one out ends in 6 and the last, at index 63, in 69.
    EXPECT_EQ(i2np::Message::parse_standard(sent[i].message)->payload.back(), i + 6);
  }
}

TEST(DestinationSend, QueuedPathMessageIsSentThroughADrawnLease) {
  Sender s;
  s.cache({lease(1, 10, wall_now() + 5s)});
  s.world.sim.run_for(6s);
  // The queue is far from full, so this path message survives to be sent, unlike the one in the
  // overflow test.
  ASSERT_TRUE(s.send_on(10, 100, {0, 0, 0, 1, 1}).ok());
  s.world.sim.run_for(1ms);
  auto queries = s.local.netdb.take_lease_set_queries();
  ASSERT_EQ(queries.size(), 1u);
  (void)queries[0].tx.send(s.remote.lease_set({lease(4, 40, wall_now() + 600s)}));
  s.world.sim.run_for(1ms);
  const auto sent = s.sent();
  ASSERT_EQ(sent.size(), 1u);
  // The fresh set holds only tunnel 40, so the message leaves through it, and the outbound tunnel
  // 100 named by the path is no longer asked for.
  EXPECT_EQ(sent[0].tunnel_id, primitives::TunnelId(40));
  EXPECT_FALSE(sent[0].outbound_tunnel);
}

}  // namespace
}  // namespace korvalen_core::destination
