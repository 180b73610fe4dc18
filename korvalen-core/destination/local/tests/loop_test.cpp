// The event loop of a local destination: what the pool's events give the owner, how bad inbound
// messages are refused (two bounded WARN lines each, nothing stops), lookups that release the
// messages waiting for them, and the maintenance tick.

#include <gtest/gtest.h>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/destination/local/tests/fixture.hpp"
#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/database/search_reply.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/primitives/router_info_builder.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::destination {
namespace {

using namespace testing;
using korvalen_base::log::CaptureLogs;
using korvalen_runtime::sim::Simulation;
using E = tunnel::pool::TunnelPoolEvent;

// Sets the clock before a Harness is built, as that signs its first lease set with the current
// time.
struct World {
  Simulation sim{11};
  World() { sim.set_wall_clock_start(std::chrono::seconds(kWallStart)); }
};

// The payload is passed on unchecked, which lets tests send malformed bodies under a valid type.
i2np::Message message(i2np::MessageType type, std::vector<std::uint8_t> payload) {
  return i2np::Message{type, 77, wall_now() + 8s, std::move(payload)};
}

// Builds a store that is valid in itself, signed, compressed and keyed by the router's own id, so
// a destination refuses it for its kind and not for its form.
std::vector<std::uint8_t> router_info_store() {
  const auto signing = crypto::SigningPrivateKey::random(&SimRuntime::fill_random);
  const auto key = crypto::StaticPrivateKey::random(&SimRuntime::fill_random);
  const auto info = primitives::RouterInfoBuilder()
                        .with_ntcp2(primitives::RouterAddress::new_published_ntcp2(
                            crypto::StaticPrivateKey::random(&SimRuntime::fill_random), {}, 25115,
                            korvalen_base::net::IpAddr::v4(203, 0, 113, 5)))
                        .build<SimRuntime>(key, signing);
  auto compressed = SimRuntime::gzip_compress(info.serialize(signing));
  // The builder takes a fixed 32-byte key, while the id comes as a vector.
  std::array<std::uint8_t, 32> hash{};
  const auto id = info.identity.id().to_vec();
  std::copy(id.begin(), id.end(), hash.begin());
  return i2np::database::DatabaseStoreBuilder(
             hash, i2np::database::DatabaseStoreKind{i2np::database::DatabaseStoreKind::RouterInfo{*compressed}})
      .build()
      .value();
}

TEST(DestinationLoop, InboundTunnelBuiltAsksForALeaseSetEvenWithoutPublishing) {
  World world;
  Harness local(world.sim);  // does not publish
  const auto built = lease(5, 55, wall_now() + 600s);
  local.pool.push_event(E::OutboundTunnelBuilt{primitives::TunnelId(101)});
  local.pool.push_event(E::InboundTunnelBuilt{primitives::TunnelId(55), built});
  local.pool.push_event(E::InboundTunnelExpiring{primitives::TunnelId(1)});
  local.pool.push_event(E::InboundTunnelExpired{primitives::TunnelId(1)});
  world.sim.run_for(1ms);
  // Four pool events, one for the owner: an outbound tunnel, an expiring one and an expired one
  // are handled without telling it.
  ASSERT_EQ(local.events.size(), 1u);
  const auto* create = std::get_if<DestinationEvent::CreateLeaseSet>(&local.events.front().value);
  ASSERT_NE(create, nullptr);
  ASSERT_EQ(create->leases.size(), 2u);  // the first inbound tunnel and the new one
  EXPECT_NE(std::find(create->leases.begin(), create->leases.end(), built), create->leases.end());
}

TEST(DestinationLoop, PoolShutDownIsAnEventAndTheEndOfItsEventsEndsTheStream) {
  World world;
  Harness local(world.sim);
  local.pool.push_event(E::TunnelPoolShutDown{});
  world.sim.run_for(1ms);
  ASSERT_EQ(local.take_events<DestinationEvent::TunnelPoolShutDown>().size(), 1u);
  // The shutdown event alone ends nothing; the stream lives as long as the pool can still send.
  EXPECT_FALSE(local.ended);
  { auto gone = std::move(local.pool.ends.event_tx); }
  // With the last sender gone the event channel closes, poll_next gives no event and the pump sets
  // `ended`.
  world.sim.run_for(1ms);
  EXPECT_TRUE(local.ended);
}

TEST(DestinationLoop, BadInboundMessagesGiveTwoWarningsAndNoEvent) {
  World world;
  Harness local(world.sim);
  struct Case {
    const char* name;
    i2np::Message message;
    const char* warning;  // nothing for a garlic message that fails to decrypt
    const char* error;
  };
  std::vector<std::uint8_t> lookup_body(32 + 32 + 1 + 2, 0);
  // The two garlic rows sit on either side of the length check: 12 bytes are refused by it with a
  // warning of their own, 13 pass it and fail in the session, which leaves only the general line.
  // The other rows give a specific warning and the general one.
  const Case cases[] = {
      {"garlic of 12 bytes", message(i2np::MessageType::Garlic, std::vector<std::uint8_t>(12, 1)),
       "garlic message is too short", "invalid data"},
      {"garlic of 13 bytes", message(i2np::MessageType::Garlic, std::vector<std::uint8_t>(13, 1)), nullptr,
       "session error: malformed message"},
      {"database lookup", message(i2np::MessageType::DatabaseLookup, lookup_body),
       "unsupported message type for destination", "protocol or operation not supported"},
      {"tunnel data", message(i2np::MessageType::TunnelData, std::vector<std::uint8_t>(1028, 0)),
       "unsupported message type for destination", "protocol or operation not supported"},
      {"malformed store", message(i2np::MessageType::DatabaseStore, std::vector<std::uint8_t>(20, 3)),
       "received malformed database store", "invalid data"},
      {"router info store", message(i2np::MessageType::DatabaseStore, router_info_store()),
       "unexpected router info database store", "invalid data"},
      {"malformed search reply", message(i2np::MessageType::DatabaseSearchReply, std::vector<std::uint8_t>(40, 0)),
       "received malformed database search reply", "invalid data"},
      {"delivery status of 11 bytes", message(i2np::MessageType::DeliveryStatus, std::vector<std::uint8_t>(11, 0)),
       "received malformed delivery status", "invalid data"},
  };
  for (const auto& c : cases) {
    // A new capture per case, so the counts below belong to one message.
    CaptureLogs logs;
    local.pool.push_message(c.message);
    world.sim.run_for(1ms);
    if (c.warning) {
      EXPECT_EQ(logs.count(c.warning), 1u) << c.name;
    }
    // Compared as a string_view, since comparing the char pointers would compare addresses. This
    // also checks that the 13-byte garlic doesn't give the length warning.
    EXPECT_EQ(logs.count("garlic message is too short"), std::string_view(c.name) == "garlic of 12 bytes" ? 1u : 0u)
        << c.name;
    const auto failed = logs.find("failed to handle inbound message");
    // Fatal, because the lines below dereference the entry.
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->level, korvalen_base::log::Level::Warn);
    EXPECT_EQ(failed->field("error"), c.error) << c.name;
    EXPECT_TRUE(local.events.empty()) << c.name;
    EXPECT_FALSE(local.ended) << c.name;
    // Each kind has its own limit; let it pass again.
    world.sim.run_for(10s);
  }
  // Each of the eight messages is counted once, whichever check refused it.
  EXPECT_EQ(local.destination->counters().rejected_messages, std::size(cases));
}

TEST(DestinationLoop, FloodOfBadMessagesIsLoggedBoundedAndCounted) {
  World world;
  Harness local(world.sim);
  CaptureLogs logs;
  constexpr int kFlood = 2000;
  for (int i = 0; i < kFlood; ++i) {
    local.pool.push_message(message(i2np::MessageType::Garlic, std::vector<std::uint8_t>(12, 1)));
    // Lets the destination drain the channel after every 32 messages, so none is lost in the push.
    // 2000 is 62 batches and 16 left over, which the run after the loop takes.
    if (i % 32 == 31) world.sim.run_for(1ms);
  }
  world.sim.run_for(1ms);
  // An exact count: suppressing a log line must not suppress the counting.
  EXPECT_EQ(local.destination->counters().rejected_messages, static_cast<std::uint64_t>(kFlood));
  EXPECT_LE(logs.count("garlic message is too short"), 2u);
  // Both lines of a refusal are limited alike, so one doesn't appear without the other.
  EXPECT_EQ(logs.count("garlic message is too short"), logs.count("failed to handle inbound message"));
  // With at most two lines written, at least 1998 of the 2000 refusals were suppressed.
  EXPECT_GE(local.destination->counters().suppressed_log_lines, static_cast<std::uint64_t>(kFlood - 2));
  // It goes on: the next inbound tunnel still reaches the owner.
  local.pool.push_event(E::InboundTunnelBuilt{primitives::TunnelId(9), lease(9, 9, wall_now() + 600s)});
  world.sim.run_for(1ms);
  EXPECT_EQ(local.take_events<DestinationEvent::CreateLeaseSet>().size(), 1u);
}

// Stores and search replies for another destination's key, and stores whose lease set does not
// parse, can be forged by anyone who knows one of our inbound tunnels: a thousand of each write
// one line per kind and interval, each refusal is counted, and the next line carries the count.
TEST(DestinationLoop, ForgedStoresAndSearchRepliesForAnotherKeyAreLoggedBoundedAndCounted) {
  World world;
  // This destination publishes, unlike the default of the fixture.
  Harness local(world.sim, Options{.dont_publish = false});
  Identity other;
  const auto other_key = other.id().to_bytes();
  const auto store = [&] {
    return message(i2np::MessageType::DatabaseStore,
                   i2np::database::DatabaseStoreBuilder(
                       other_key, i2np::database::DatabaseStoreKind{
                                      i2np::database::DatabaseStoreKind::LeaseSet2{other.lease_set_bytes()}})
                       .build()
                       .value());
  };
  // Names the other destination's key as the one searched for, so it answers nothing this
  // destination asked.
  const auto search_reply = [&] {
    i2np::database::DatabaseSearchReply reply;
    std::copy(other_key.begin(), other_key.end(), reply.key.begin());
    reply.routers = {router(9)};
    reply.from = router(8).to_bytes();
    return message(i2np::MessageType::DatabaseSearchReply,
                   i2np::database::DatabaseSearchReply::serialize(std::move(reply)).value());
  };
  // The store itself is well formed; the 100 bytes inside it are not a lease set, so the refusal
  // comes from the inner parse.
  const auto short_lease_set = [&] {
    return message(i2np::MessageType::DatabaseStore,
                   i2np::database::DatabaseStoreBuilder(
                       other_key, i2np::database::DatabaseStoreKind{
                                      i2np::database::DatabaseStoreKind::LeaseSet2{std::vector<std::uint8_t>(100, 7)}})
                       .build()
                       .value());
  };
  // The first two lines come from the stores and the search replies; the last two both come from
  // the lease set that doesn't parse.
  const char* const lines[] = {"received DSM for an unknown key", "received DSRM for an unknown key",
                               "not enough bytes in destination", "received malformed database store"};
  constexpr int kFlood = 1000;
  // Sends three messages per step and runs the simulation after every ten steps, so at most 30
  // wait at once. A thousand steps take about 100 ms of virtual time, well inside one logging
  // interval.
  const auto flood = [&](int count) {
    for (int i = 0; i < count; ++i) {
      local.pool.push_message(store());
      local.pool.push_message(search_reply());
      local.pool.push_message(short_lease_set());
      if (i % 10 == 9) world.sim.run_for(1ms);
    }
    world.sim.run_for(1ms);
  };
  CaptureLogs logs;
  flood(kFlood);
  for (const char* line : lines) EXPECT_EQ(logs.count(line), 1u) << line;
  EXPECT_EQ(logs.count("failed to handle inbound message"), 1u);
  // A thousand stores and a thousand search replies. These are well formed and counted by the
  // lease set manager, not as rejected messages.
  EXPECT_EQ(local.destination->lease_set_manager().num_unknown_key_messages(), 2u * kFlood);
  // Only the unparsable stores count here, one of the three kinds.
  EXPECT_EQ(local.destination->counters().rejected_messages, static_cast<std::uint64_t>(kFlood));
  EXPECT_TRUE(local.events.empty());

  // Lets the logging interval pass, so the next refusal of each kind may write its line again.
  world.sim.run_for(10s);
  logs.clear();
  flood(1);
  for (const char* line : lines) {
    ASSERT_EQ(logs.count(line), 1u) << line;
    // The first of the thousand was written and the other 999 were held back, so the next line
    // reports 999.
    EXPECT_EQ(logs.find(line)->field("suppressed"), std::to_string(kFlood - 1)) << line;
  }
}

TEST(DestinationLoop, ValidControlMessagesGiveNoEvent) {
  World world;
  Harness local(world.sim);
  CaptureLogs logs;
  i2np::DeliveryStatus status{4242, wall_now()};
  const auto bytes = status.serialize();
  local.pool.push_message(message(i2np::MessageType::DeliveryStatus, {bytes.begin(), bytes.end()}));
  i2np::database::DatabaseSearchReply reply;
  // The reply and the store below use the destination's own key, which it knows, so neither is
  // refused as in the flood above.
  reply.key = local.id().to_bytes();
  reply.routers = {router(1), router(2)};
  local.pool.push_message(message(i2np::MessageType::DatabaseSearchReply,
                                  i2np::database::DatabaseSearchReply::serialize(reply).value()));
  auto store = store_clove(local.id(), local.identity.lease_set_bytes());
  // Only the body of the clove is used; here it arrives as a plain message from the pool instead
  // of inside garlic.
  local.pool.push_message(message(i2np::MessageType::DatabaseStore, store.message_body));
  world.sim.run_for(1ms);
  EXPECT_TRUE(local.events.empty());
  // An empty event list alone would also fit a refusal, so this shows that the messages were
  // accepted.
  EXPECT_EQ(local.destination->counters().rejected_messages, 0u);
  const auto delivery = logs.find("delivery status");
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->field("token"), "4242");
}

// A remote whose cached lease set has ended, with three messages waiting.
struct Waiting {
  // `world` must come before `local`, which is built from its simulation and is destroyed first.
  World world;
  Harness local{world.sim};
  Identity remote;

  Waiting() {
    std::vector<session::OwnedGarlicClove> cloves;
    cloves.push_back(store_clove(remote.id(), remote.lease_set_bytes({lease(1, 7, wall_now() + 5s)})));
    (void)local.destination->on_garlic_message(std::move(cloves));
    // Passes the lease's end at 5 s, so the sends below find an expired entry and queue.
    world.sim.run_for(6s);
    // Message i is 20 bytes of value i, which lets a test read the order back from the payloads.
    for (std::uint8_t i = 1; i <= 3; ++i) {
      // A send that only queues still succeeds. The checks are EXPECT since gtest's fatal
      // assertions can't be used in a constructor.
      EXPECT_TRUE(local.destination->send_encrypted_message(MessageTarget::destination(remote.id()),
                                                            std::vector<std::uint8_t>(20, i))
                      .ok());
    }
  }
};

TEST(DestinationLoop, FoundLeaseSetReleasesQueuedMessagesInOrderBeforeTheEvent) {
  Waiting w;
  w.world.sim.run_for(1ms);
  auto queries = w.local.netdb.take_lease_set_queries();
  ASSERT_EQ(queries.size(), 1u);  // one lookup for the three
  // Nothing goes out on the expired lease while the lookup is open.
  EXPECT_TRUE(w.local.pool.take_sent().empty());
  const std::vector<primitives::Lease> fresh = {lease(2, 21, wall_now() + 600s), lease(3, 31, wall_now() + 600s)};
  (void)queries[0].tx.send(w.remote.lease_set(fresh));
  w.world.sim.run_for(1ms);
  ASSERT_EQ(w.local.take_events<DestinationEvent::LeaseSetFound>().size(), 1u);
  const auto sent = w.local.pool.take_sent();
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto* delivery = std::get_if<tunnel::pool::TunnelPoolMessage::TunnelDelivery>(&sent[i].value);
    ASSERT_NE(delivery, nullptr);
    EXPECT_FALSE(delivery->outbound_tunnel);
    // The destination may draw either fresh lease for each message, so both tunnels are accepted;
    // the old tunnel 7 would fail here.
    EXPECT_TRUE(delivery->tunnel_id == primitives::TunnelId(21) || delivery->tunnel_id == primitives::TunnelId(31));
    const auto garlic = i2np::Message::parse_standard(delivery->message);
    ASSERT_TRUE(garlic);
    // The first delivery carries bytes of value 1, the second 2, the third 3: the order in which
    // they were queued.
    EXPECT_EQ(garlic->payload, std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(i + 1)));
  }
  EXPECT_TRUE(w.local.destination->remote(w.remote.id())->pending_messages.empty());
}

TEST(DestinationLoop, FailedLookupLeavesQueuedMessagesQueued) {
  Waiting w;
  w.world.sim.run_for(1ms);
  auto queries = w.local.netdb.take_lease_set_queries();
  ASSERT_EQ(queries.size(), 1u);
  (void)queries[0].tx.send(err(error::QueryError::ValueNotFound));
  w.world.sim.run_for(1ms);
  auto failed = w.local.take_events<DestinationEvent::LeaseSetNotFound>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error, error::QueryError::ValueNotFound);
  // The entry exists because a lease set was cached before, and it keeps the queue for a later
  // lookup.
  EXPECT_EQ(w.local.destination->remote(w.remote.id())->pending_messages.size(), 3u);
  EXPECT_TRUE(w.local.pool.take_sent().empty());
}

TEST(DestinationLoop, MaintenanceTickPrunesEndedLeasesStaleMessagesAndLongExpiredEntries) {
  World world;
  Harness local(world.sim);
  // Three remotes for three rules: `replaced` gets a newer lease set, `idle` just expires, and
  // `waiting` expires with a message queued.
  Identity replaced;
  Identity idle;
  Identity waiting;
  // The tick comes at 120 s of virtual time.
  const auto tick = wall_now() + 120s;
  std::vector<session::OwnedGarlicClove> cloves;
  // One lease ends exactly at the tick and one a second later, to pin down the boundary.
  cloves.push_back(store_clove(replaced.id(), replaced.lease_set_bytes({lease(1, 10, tick), lease(1, 11, tick + 1s)})));
  cloves.push_back(store_clove(idle.id(), idle.lease_set_bytes({lease(2, 20, wall_now() + 1s)})));
  cloves.push_back(store_clove(waiting.id(), waiting.lease_set_bytes({lease(3, 30, wall_now() + 1s)})));
  (void)local.destination->on_garlic_message(std::move(cloves));
  world.sim.run_for(1s);
  std::vector<session::OwnedGarlicClove> newer;
  // Published 2 s after the first one, so it replaces it, and the two old leases move to
  // `previous_leases`.
  newer.push_back(store_clove(replaced.id(), replaced.lease_set_bytes({lease(1, 12, wall_now() + 3600s)},
                                                                      wall_seconds() + 1, 3600)));
  (void)local.destination->on_garlic_message(std::move(newer));
  ASSERT_EQ(local.destination->remote(replaced.id())->previous_leases.size(), 2u);
  world.sim.run_for(2s);
  // At 3 s the lease that ended at 1 s is no use, so the message is queued; by the tick it has
  // waited 117 s.
  ASSERT_TRUE(local.destination->send_encrypted_message(MessageTarget::destination(waiting.id()), {1, 2, 3}).ok());

  CaptureLogs logs;
  // Stops at the tick's own log line; 200 s is only the bound if it never comes.
  world.sim.run_until([&] { return logs.contains("pruning stale lease sets"); }, 200s);
  ASSERT_EQ(wall_now(), tick);
  // The lease ending exactly now goes, the one a second later (lease ends are whole seconds) stays.
  const auto& previous = local.destination->remote(replaced.id())->previous_leases;
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_EQ(previous.begin()->first, primitives::TunnelId(11));
  // The queued message waited over 60 s.
  EXPECT_TRUE(local.destination->remote(waiting.id())->pending_messages.empty());
  // Dropping the message is counted, though its remote keeps its entry.
  EXPECT_EQ(local.destination->cache_counters().pending_expired, 1u);
  // Both lease sets ended two minutes ago: kept until they have been expired for ten.
  EXPECT_NE(local.destination->remote(idle.id()), nullptr);
  // Moves the clock from 120 s to 1080 s. Both lease sets ended at 1 s, so they have been expired
  // for ten minutes from 601 s on: a tick at 600 s is just too early, one at 720 s removes them.
  world.sim.run_for(8 * 120s);
  EXPECT_EQ(local.destination->remote(idle.id()), nullptr);
  EXPECT_EQ(local.destination->remote(waiting.id()), nullptr);
  // Its newer lease ends at 3601 s, so it is still current and stays.
  EXPECT_NE(local.destination->remote(replaced.id()), nullptr);
  EXPECT_EQ(local.destination->cache_counters().entries_pruned, 2u);
}

}  // namespace
}  // namespace korvalen_core::destination
