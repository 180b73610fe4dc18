// Garlic cloves that reach a local destination: lease sets remotes push (newer ones only, a
// bounded number of remotes), the owner's payloads from Data cloves, and everything dropped.

#include <gtest/gtest.h>

#include "korvalen-core/destination/local/tests/fixture.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::destination {
namespace {

using namespace testing;
using korvalen_base::log::CaptureLogs;
using korvalen_runtime::sim::Simulation;

// The wall clock is set in the constructor, before a test builds its Harness on sim, so lease
// expiries and published times taken from wall_now() and wall_seconds() count from the same start.
struct World {
  Simulation sim{31};
  World() { sim.set_wall_clock_start(std::chrono::seconds(kWallStart)); }
};

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The fold over the comma operator runs left to right, so the vector keeps the argument order that
// the payload checks depend on. Cloves are moved in; a braced initializer list would copy them.
template <class... Cloves>
std::vector<session::OwnedGarlicClove> cloves(Cloves... c) {
  std::vector<session::OwnedGarlicClove> out;
  (out.push_back(std::move(c)), ...);
  return out;
}

TEST(DestinationCloves, LeaseSetAndTwoDataClovesGiveThePayloadsInOrder) {
  World world;
  Harness local(world.sim);
  Identity remote;
  const auto payloads = local.destination->on_garlic_message(
      cloves(store_clove(remote.id(), remote.lease_set_bytes(4, 44)), data_clove(bytes("first")),
             data_clove(bytes("second"))));
  // Three cloves give two payloads: the store clove goes to the cache and leaves no empty entry in
  // the result.
  EXPECT_EQ(payloads, (std::vector<std::vector<std::uint8_t>>{bytes("first"), bytes("second")}));
  ASSERT_NE(local.destination->remote(remote.id()), nullptr);
  EXPECT_EQ(local.destination->query_lease_set(remote.id()), LeaseSetStatus::Found);
  // The 44 passed to lease_set_bytes comes back as the tunnel id of the first cached lease.
  EXPECT_EQ(local.destination->lease_set(remote.id()).leases.at(0).tunnel_id, primitives::TunnelId(44));
}

TEST(DestinationCloves, NewerLeaseSetReplacesTheCachedOneAndAnOlderOneIsRefused) {
  World world;
  Harness local(world.sim);
  Identity remote;
  const auto published = wall_seconds();
  (void)local.destination->on_garlic_message(
      cloves(store_clove(remote.id(), remote.lease_set_bytes({lease(1, 10, wall_now() + 600s)}, published))));
  (void)local.destination->on_garlic_message(
      cloves(store_clove(remote.id(), remote.lease_set_bytes({lease(2, 20, wall_now() + 600s)}, published + 5))));
  // This pointer is read again after later messages, so the test also relies on the cached entry
  // being updated in place rather than erased and inserted anew.
  const auto* entry = local.destination->remote(remote.id());
  EXPECT_EQ(entry->lease_set.header.published, published + 5);
  // The replaced lease set's lease, tunnel 10, moves to previous_leases, while tunnel 20 is the
  // current one.
  ASSERT_EQ(entry->previous_leases.size(), 1u);
  EXPECT_EQ(entry->previous_leases.begin()->first, primitives::TunnelId(10));

  // A rollback to the first lease set, or one older still, changes nothing.
  CaptureLogs logs;
  (void)local.destination->on_garlic_message(
      cloves(store_clove(remote.id(), remote.lease_set_bytes({lease(1, 10, wall_now() + 600s)}, published)),
             store_clove(remote.id(), remote.lease_set_bytes({lease(3, 30, wall_now() + 600s)}, published - 60))));
  EXPECT_EQ(entry->lease_set.header.published, published + 5);
  // Still one: a refused lease set must not push the current lease, tunnel 20, into the previous
  // ones.
  EXPECT_EQ(entry->previous_leases.size(), 1u);
  // Both cloves count, since published and published - 60 are each older than the cached published
  // + 5.
  EXPECT_EQ(local.destination->cache_counters().older_lease_sets, 2u);
  EXPECT_EQ(logs.count("older remote lease set not stored"), 2u);

  // One of the same age is taken (two lease sets signed within one second).
  (void)local.destination->on_garlic_message(
      cloves(store_clove(remote.id(), remote.lease_set_bytes({lease(5, 50, wall_now() + 600s)}, published + 5))));
  EXPECT_EQ(entry->lease_set.leases.at(0).tunnel_id, primitives::TunnelId(50));
}

TEST(DestinationCloves, NewerLeaseSetLeavesQueuedMessagesQueued) {
  World world;
  Harness local(world.sim);
  Identity remote;
  (void)local.destination->on_garlic_message(
      cloves(store_clove(remote.id(), remote.lease_set_bytes({lease(1, 10, wall_now() + 5s)}))));
  // The one known lease ran for 5 s, so after 6 s the remote is cached but has no lease left to
  // send through.
  world.sim.run_for(6s);
  // The send reports success although nothing can leave yet: the message is queued on the remote's
  // entry.
  ASSERT_TRUE(local.destination->send_encrypted_message(MessageTarget::destination(remote.id()), {1, 2}).ok());
  (void)local.destination->on_garlic_message(
      cloves(store_clove(remote.id(), remote.lease_set_bytes({lease(2, 20, wall_now() + 600s)}))));
  // Storing a fresh lease set through a clove does not flush the queue. The message is still
  // pending and the pool has been handed nothing.
  EXPECT_EQ(local.destination->remote(remote.id())->pending_messages.size(), 1u);
  EXPECT_TRUE(local.pool.take_sent().empty());
}

TEST(DestinationCloves, ThirdPartyLeaseSetIsCachedUnderItsOwnDestination) {
  World world;
  Harness local(world.sim);
  Identity sender;
  Identity third;
  // The store's key is the sender's; the lease set decides whose it is.
  (void)local.destination->on_garlic_message(cloves(store_clove(sender.id(), third.lease_set_bytes())));
  // The sender gets no entry, so a store clove cannot file one destination's leases under
  // another's id.
  EXPECT_EQ(local.destination->remote(sender.id()), nullptr);
  EXPECT_NE(local.destination->remote(third.id()), nullptr);
}

TEST(DestinationCloves, FloodOfThirdPartyLeaseSetsStopsAtTheCap) {
  World world;
  Harness local(world.sim);
  Identity known;
  (void)local.destination->on_garlic_message(
      cloves(store_clove(known.id(), known.lease_set_bytes({lease(1, 1, wall_now() + 600s)}, wall_seconds() - 1))));
  // Destinations of one signing key with their own random padding: distinct ids, cheap to make.
  Identity base;
  std::vector<session::OwnedGarlicClove> flood;
  // Goes 50 past the cap, in a single message, so the limit has to hold between cloves and not
  // just between messages.
  for (std::size_t i = 0; i < kMaxPushedRemotes + 50; ++i) {
    Identity other{crypto::SigningPrivateKey(base.signing),
                   crypto::StaticPrivateKey(base.encryption.bytes()),
                   primitives::Destination::from_verifying_key(base.signing.public_key(), &SimRuntime::fill_random)};
    flood.push_back(store_clove(other.id(), other.lease_set_bytes()));
  }
  (void)local.destination->on_garlic_message(std::move(flood));
  // The cap counts known as well, which was cached before the flood.
  EXPECT_EQ(local.destination->num_remotes(), kMaxPushedRemotes);
  // One slot is taken by known, so kMaxPushedRemotes - 1 of the kMaxPushedRemotes + 50 new ones
  // fit, and 50 + 1 = 51 are refused.
  EXPECT_EQ(local.destination->cache_counters().remotes_over_cap, 51u);
  // A remote already cached is still updated.
  (void)local.destination->on_garlic_message(
      cloves(store_clove(known.id(), known.lease_set_bytes({lease(2, 2, wall_now() + 600s)}))));
  // The cap applies to new entries: with the cache full, known's lease still moves from tunnel 1
  // to tunnel 2.
  EXPECT_EQ(local.destination->lease_set(known.id()).leases.at(0).tunnel_id, primitives::TunnelId(2));
}

TEST(DestinationCloves, UnwantedClovesAreDroppedWithTheirLines) {
  World world;
  Harness local(world.sim);
  CaptureLogs logs;
  const auto payloads = local.destination->on_garlic_message(cloves(
      clove(i2np::MessageType::Data, {0, 0, 0, 1}),        // only the length: empty
      clove(i2np::MessageType::Data, {0, 0, 0, 9, 0x41}),  // the length field is not checked
      clove(i2np::MessageType::DeliveryStatus, std::vector<std::uint8_t>(12, 0)),
      clove(i2np::MessageType::Garlic, std::vector<std::uint8_t>(40, 0)),
      clove(i2np::MessageType::DatabaseStore, std::vector<std::uint8_t>(10, 0))));
  // The first four bytes are skipped as the length field and the rest is the payload. {0, 0, 0, 9,
  // 0x41} gives {0x41} although the field says 9, and {0, 0, 0, 1} has nothing left, so it is
  // dropped as empty.
  EXPECT_EQ(payloads, (std::vector<std::vector<std::uint8_t>>{{0x41}}));
  EXPECT_EQ(logs.count("empty i2np data message"), 1u);
  // The DeliveryStatus and Garlic cloves: known message types, but not ones a destination takes
  // from a clove.
  EXPECT_EQ(logs.count("unhandled message type"), 2u);
  // Logged before the contents are judged, so a store that is then ignored has this line too.
  EXPECT_EQ(logs.count("remote lease set received"), 1u);
  const auto ignored = logs.find("ignoring `DatabaseStore`");
  ASSERT_TRUE(ignored);
  // The ten bytes do not parse as a database store, which the log shows as None.
  EXPECT_EQ(ignored->field("database_store"), "None");
  // Two, although four of the five cloves gave no payload: this counter does not cover every way a
  // clove can be dropped.
  EXPECT_EQ(local.destination->counters().ignored_cloves, 2u);
  // A message whose cloves hold no payload gives the owner nothing.
  EXPECT_TRUE(local.destination->on_garlic_message({}).empty());
}

}  // namespace
}  // namespace korvalen_core::destination
