// Publication of a destination's lease set against a scripted network database and pool, in
// virtual time: which floodfill gets the store and the lookups when, what each one reads after
// opening the garlic, how long verification lasts, and what counts as verification.

#include <gtest/gtest.h>

#include "korvalen-core/destination/publisher/tests/publisher_fixture.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::destination::publisher::testing {
namespace {

using korvalen_base::task::Duration;
using i2np::database::LookupReplyType;
using i2np::database::LookupType;
using i2np::database::ReplyType;

// Messages are stamped when run_collecting takes them, once per 100 ms step, so a store handed
// over at 0 s is recorded at 0.1 s. A larger sampling step would need a larger slack.
constexpr Duration kSlack = 100ms;

// The sent message at `index` went to `to` at `at` seconds of virtual time.
void expect_sent(const std::vector<Opened>& sent, std::size_t index, const Floodfill& to, int at,
                 i2np::MessageType type) {
  // A fatal failure leaves only this helper, not the calling test; here it prevents reading past
  // the end of the list.
  ASSERT_LT(index, sent.size()) << "message " << index << " never sent";
  const auto& o = sent[index];
  EXPECT_EQ(o.to, to.id()) << "message " << index;
  EXPECT_GE(o.sent_at, std::chrono::seconds(at)) << "message " << index;
  EXPECT_LE(o.sent_at, std::chrono::seconds(at) + kSlack) << "message " << index;
  EXPECT_EQ(o.clove_type, type) << "message " << index;
}

// What every store and lookup must look like to the floodfill it is addressed to.
void expect_wrapped(const PublisherFixture& f, const Opened& o) {
  ASSERT_TRUE(o.opened) << "garlic did not open with the floodfill's key";
  EXPECT_TRUE(o.router_delivery);
  EXPECT_FALSE(o.outbound.has_value()) << "the pool picks the outbound tunnel";
  EXPECT_EQ(o.message.message_type, i2np::MessageType::Garlic);
  // The garlic payload starts with a four-byte length that does not count itself.
  EXPECT_EQ(o.length_field, o.message.payload.size() - 4);
  // One DateTime block and one garlic clove.
  EXPECT_EQ(o.num_blocks, 2u);
  EXPECT_TRUE(o.local_clove);
  // Both expire 8 s after the wall-clock time at which they were built (the DateTime block).
  EXPECT_EQ(o.clove_expiration, std::chrono::seconds(o.date_time + 8));
  const auto built = std::chrono::seconds(o.date_time);
  // The range is a second wide because date_time has lost its fraction: a message built at 10.25 s
  // carries 10 in the block and expires at 18.25 s, which lies between 18 and 19.
  EXPECT_GE(o.message.expiration, built + 8s);
  EXPECT_LT(o.message.expiration, built + 9s);
  EXPECT_GE(std::chrono::seconds(o.date_time), kWallClockStart);
  (void)f;
}

TEST(LeaseSetPublication, StoresAtTheClosestAndChecksAtTheNextOnesUntilEveryFloodfillFailed) {
  korvalen_base::log::CaptureLogs logs;
  PublisherFixture f;
  const auto ff = f.by_distance();  // A, B, C
  const auto& a = ff[0];
  const auto& b = ff[1];
  const auto& c = ff[2];

  // One second beyond the last expected store at 75 s, so that it is collected together with its
  // slack.
  auto sent = f.run_collecting(76s);
  using T = i2np::MessageType;
  expect_sent(sent, 0, a, 0, T::DatabaseStore);
  // The rhythm of a cycle: 10 s for flooding after the store, then a lookup every 2 s at
  // floodfills not yet asked, then a new store 15 s after the first lookup. Each round therefore
  // takes 25 s: stores at 0, 25, 50 and 75 s.
  expect_sent(sent, 1, b, 10, T::DatabaseLookup);
  expect_sent(sent, 2, c, 12, T::DatabaseLookup);
  expect_sent(sent, 3, b, 25, T::DatabaseStore);  // A failed; B is the closest left
  expect_sent(sent, 4, a, 35, T::DatabaseLookup);
  expect_sent(sent, 5, c, 37, T::DatabaseLookup);
  expect_sent(sent, 6, c, 50, T::DatabaseStore);
  expect_sent(sent, 7, a, 60, T::DatabaseLookup);
  expect_sent(sent, 8, b, 62, T::DatabaseLookup);
  expect_sent(sent, 9, a, 75, T::DatabaseStore);  // every one failed: the closest of all again
  EXPECT_EQ(sent.size(), 10u);
  // The later stores reuse the candidates from the first answer; a failed verification does not
  // ask the network database again.
  EXPECT_EQ(f.script->floodfill_requests, 1u);
  // From 14 s to 24 s, one refused lookup a second; the same from 39 s and from 64 s.
  EXPECT_EQ(logs.count("not enough floodfills for lease set storage verification"), 33u);
  // One timeout at the end of each verification: at 25, 50 and 75 s.
  EXPECT_EQ(logs.count("lease set verification timed out, republishing lease set"), 3u);
  EXPECT_TRUE(logs.contains("no floodfills for lease set publication, trying a failing floodfill"));

  const auto our_lease = f.manager().current_leases().at(0);
  // A set drops repeated values, so its final size equals the number of stores only if no two
  // tokens are the same.
  std::set<std::uint32_t> tokens;
  for (const auto& o : sent) {
    SCOPED_TRACE(::testing::Message() << "message to " << o.to.to_string() << " at " << o.sent_at.count());
    expect_wrapped(f, o);
    if (o.clove_type == T::DatabaseStore) {
      ASSERT_TRUE(o.store.has_value());
      EXPECT_EQ(o.store->key, f.key());
      const auto* reply = std::get_if<ReplyType::Tunnel>(&o.store->reply.value);
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->tunnel_id, our_lease.tunnel_id);
      EXPECT_EQ(reply->router_id, our_lease.router_id);
      tokens.insert(reply->reply_token);
      const auto* lease_set = std::get_if<primitives::LeaseSet2>(&o.store->payload.value);
      ASSERT_NE(lease_set, nullptr);
      EXPECT_EQ(lease_set->header.destination.id(), f.identity.id());
      EXPECT_EQ(lease_set->leases, f.manager().current_leases());
    } else {
      ASSERT_TRUE(o.lookup.has_value());
      EXPECT_EQ(o.lookup->key, f.key());
      EXPECT_EQ(o.lookup->lookup, LookupType::LeaseSet);
      EXPECT_EQ(o.lookup->reply, (LookupReplyType{LookupReplyType::Tunnel{our_lease.tunnel_id, our_lease.router_id}}));
      EXPECT_TRUE(o.lookup->ignore.empty());
      // Key (32), sender or gateway hash (32), one flag byte, tunnel id (4) and the ignore count
      // (2) make 71 bytes. The size is asserted first so that reading index 64, the flag byte,
      // stays in bounds.
      ASSERT_GE(o.body.size(), 65u + 4 + 2);
      EXPECT_EQ(o.body[64], 0x05);
      EXPECT_EQ(o.body.size(), 32u + 32 + 1 + 4 + 2);
    }
  }
  EXPECT_EQ(tokens.size(), 4u) << "every store draws its own reply token";
}

TEST(LeaseSetPublication, VerificationEndsFifteenWholeSecondsAfterItBegan) {
  // Twelve floodfills: a lookup every 2 s never runs out, so only the 15 s end the cycle.
  Options options;
  // One floodfill takes the store and eight take lookups before the 15 s are over, so twelve leave
  // some to spare and the shortage seen with three floodfills cannot occur.
  options.num_floodfills = 12;
  PublisherFixture f(options);
  f.run_for(0ns);
  // Moves to an absolute point in virtual time and wakes the manager there, so it is polled at
  // exactly that moment rather than at its next timer. The run of 0 ns lets the woken task work
  // without moving the clock.
  auto wake_at = [&](Duration at) {
    f.run_for(at - f.now());
    f.call([&] { f.manager().wake(); });
    f.run_for(0ns);
    return f.take_sent();
  };
  // Taking the first store here also empties the channel, so the later counts contain only what
  // follows it.
  auto first = f.take_sent();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].clove_type, i2np::MessageType::DatabaseStore);

  // Verification began at 10 s; lookups went out at 10, 12, ..., 24 s.
  auto before = wake_at(24'900ms);
  EXPECT_EQ(before.size(), 8u);
  for (const auto& o : before) EXPECT_EQ(o.clove_type, i2np::MessageType::DatabaseLookup);
  EXPECT_EQ(f.state(), "PublishState::VerifyStorage") << "14.9 s do not end the verification";

  auto at_fifteen = wake_at(25s);
  ASSERT_EQ(at_fifteen.size(), 1u) << "exactly 15 s end it";
  EXPECT_EQ(at_fifteen[0].clove_type, i2np::MessageType::DatabaseStore);
  // The floodfill that received the first store counts as failed after the timeout, so the second
  // closest is next.
  EXPECT_EQ(at_fifteen[0].to, f.by_distance()[1].id());
  EXPECT_EQ(f.state(), "PublishState::AwaitingFlooding");
}

// What a DatabaseStore for our key during verification does, by what it carries.
TEST(LeaseSetPublication, OnlyOurPublishedLeaseSetOrANewerOneVerifies) {
  struct Case {
    const char* name;
    int published_offset;  // relative to the lease set we sent
    bool other_destination;
    bool other_leases;
    bool verifies;
  };
  // The first two rows show that an equal or later publication time is accepted; the others each
  // break one condition, and the last shows that a newer time does not make up for a foreign
  // destination.
  const Case cases[] = {
      {"the lease set we sent", 0, false, false, true},
      {"a newer one of ours", 1, false, false, true},
      {"an older one of ours", -1, false, false, false},
      {"ours, same time, other leases", 0, false, true, false},
      {"another destination's under our key", 0, true, false, false},
      {"another destination's, newer", 5, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvalen_base::log::CaptureLogs logs;
    // Each case starts from a new manager, since a verified one has left the state under test.
    PublisherFixture f;
    Identity other;
    // One second into the verification, which began at 10 s.
    f.run_for(11s);
    ASSERT_EQ(f.state(), "PublishState::VerifyStorage");
    // The fixture signs its lease set at virtual time zero, so offset 0 equals the time of the one
    // that was sent; offset -1 gives 1'699'999'999.
    const auto published = static_cast<std::uint32_t>(kWallClockStart.count() + c.published_offset);
    auto leases = f.manager().current_leases();
    // Gateway and tunnel both differ from the fixture's single lease (0xa1, 7001), so only the
    // comparison of the leases can reject this case.
    if (c.other_leases) leases = {lease(0xb2, 9)};
    const auto carried = (c.other_destination ? other : f.identity).lease_set(published, leases);
    // Always delivered under our key, even when the contents belong to another destination: the
    // key alone must not decide.
    f.call([&] { f.manager().on_database_store(f.key(), carried); });
    if (c.verifies) {
      EXPECT_EQ(f.state(), "PublishState::Inactive");
      EXPECT_TRUE(logs.contains("lease set storage verified"));
      // Success clears both records, so the next publication starts with every floodfill eligible.
      EXPECT_TRUE(f.manager().failing_floodfills().empty());
      EXPECT_TRUE(f.manager().used_floodfills().empty());
      // Discards the messages of the cycle so far; what arrives afterwards would be a new store or
      // lookup.
      f.take_sent();
      f.run_for(60s);
      EXPECT_TRUE(f.take_sent().empty()) << "a verified lease set is not stored again";
    } else {
      EXPECT_EQ(f.state(), "PublishState::VerifyStorage");
      EXPECT_FALSE(logs.contains("lease set storage verified"));
      EXPECT_TRUE(logs.contains("received DSM that doesn't carry the published lease set"));
      EXPECT_EQ(f.manager().num_foreign_stores(), 1u);
      f.take_sent();
      // 11 s + 14 s reaches 25 s, where the verification that began at 10 s runs out. Lookups sent
      // on the way come first, so the store is the last element.
      f.run_for(14s);
      auto sent = f.take_sent();
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back().clove_type, i2np::MessageType::DatabaseStore) << "the cycle goes on: stored again at 25 s";
    }
  }
}

TEST(LeaseSetPublication, WhenOurOwnBytesDoNotParseAnyLeaseSetSignedByUsVerifies) {
  PublisherFixture f;
  f.run_for(11s);
  // Stored again at 25 s with bytes that are no lease set; verifying from 35 s.
  f.call([&] { f.manager().set_lease_set(std::vector<std::uint8_t>{1, 2, 3}); });
  // From 11 s to 36 s: the timeout at 25 s stores the new bytes, and ten seconds later the next
  // verification begins.
  f.run_for(25s);
  ASSERT_EQ(f.state(), "PublishState::VerifyStorage");
  Identity other;
  // A hundred seconds older than the original lease set. With readable bytes of our own this would
  // be refused as outdated; without them there is no publication time to compare against.
  const auto published = static_cast<std::uint32_t>(kWallClockStart.count()) - 100;
  // The destination is still checked when our own bytes are unreadable, so a lease set of someone
  // else does not end the verification.
  f.call([&] { f.manager().on_database_store(f.key(), other.lease_set(published, {lease(0xb1, 1)})); });
  EXPECT_EQ(f.state(), "PublishState::VerifyStorage");
  f.call([&] { f.manager().on_database_store(f.key(), f.identity.lease_set(published, {lease(0xb1, 1)})); });
  EXPECT_EQ(f.state(), "PublishState::Inactive");
}

TEST(LeaseSetPublication, StoresOutsideVerificationOrForAnotherKeyChangeNothing) {
  korvalen_base::log::CaptureLogs logs;
  PublisherFixture f;
  // Halfway through the 10 s that the manager leaves for flooding; it does not accept a
  // verification yet.
  f.run_for(5s);
  ASSERT_EQ(f.state(), "PublishState::AwaitingFlooding");
  const auto ours = f.identity.lease_set(static_cast<std::uint32_t>(kWallClockStart.count()),
                                         f.manager().current_leases());
  // This is exactly the lease set that was sent, so only the state can be the reason for ignoring
  // it.
  f.call([&] { f.manager().on_database_store(f.key(), ours); });
  EXPECT_EQ(f.state(), "PublishState::AwaitingFlooding");
  auto unexpected = logs.find("received an unexpected DSM");
  ASSERT_TRUE(unexpected.has_value());
  EXPECT_EQ(unexpected->field("state"), "PublishState::AwaitingFlooding");

  f.run_for(6s);
  ASSERT_EQ(f.state(), "PublishState::VerifyStorage");
  // The contents stay ours while the key does not match, which shows that the key is checked as
  // well as the contents.
  std::array<std::uint8_t, 32> other_key;
  other_key.fill(0x42);
  f.call([&] { f.manager().on_database_store(other_key, ours); });
  EXPECT_TRUE(logs.contains("received DSM for an unknown key"));
  EXPECT_EQ(f.state(), "PublishState::VerifyStorage");
}

TEST(LeaseSetPublication, APublicationWaitsForTheConfiguredNumberOfInboundTunnels) {
  korvalen_base::log::CaptureLogs logs;
  Options options;
  // Three tunnels wanted and none present, so the manager starts with an empty set of leases.
  options.num_inbound = 3;
  options.leases = {};
  PublisherFixture f(options);
  // Nothing to reply through: the initial store cannot be built and is retried every second.
  f.run_for(3500ms);
  EXPECT_TRUE(f.take_sent().empty());
  // Attempts follow at about one-second intervals within the 3.5 s; the lower bound leaves room
  // for their exact timing.
  EXPECT_GE(logs.count("cannot publish lease set, no inbound tunnels"), 3u);
  EXPECT_TRUE(logs.contains("failed to create DSM, trying again later"));

  // The retries may already have asked for floodfills, so later checks compare with this count and
  // not with zero.
  const std::size_t requests_before = f.script->floodfill_requests;
  std::vector<primitives::Lease> returned;
  for (std::uint32_t i = 1; i <= 2; ++i) {
    f.call([&] { returned = f.manager().on_inbound_tunnel_built(lease(0xc0 + i, i)); });
    EXPECT_EQ(returned.size(), i);
    EXPECT_EQ(f.state(), "PublishState::AwaitingTunnels");
    // Two waits of 20 s add up to 40 s since the first tunnel. Without the restart the 30 s would
    // have run out during the second wait, and the state would have changed.
    f.run_for(20s);  // each tunnel restarts the 30 s
  }
  EXPECT_EQ(f.script->floodfill_requests, requests_before);
  // The third tunnel reaches the configured number, so the manager moves on at once instead of
  // waiting out the 30 s.
  f.call([&] { returned = f.manager().on_inbound_tunnel_built(lease(0xc3, 3)); });
  EXPECT_EQ(returned.size(), 3u);
  EXPECT_EQ(f.state(), "PublishState::AwaitingLeaseSet");
  EXPECT_TRUE(f.manager().awaiting_lease_set());
  f.run_for(60s);
  EXPECT_EQ(f.script->floodfill_requests, requests_before) << "waits for the owner's new lease set";

  // Handed over as plain bytes, as the session owner signs it.
  f.call([&] { f.manager().publish_lease_set(*f.identity.signed_lease_set(f.now_seconds(), returned)); });
  f.run_for(0ns);
  auto sent = f.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].store.has_value());
  // The manager sends the leases the owner signed, which are those returned when the last tunnel
  // was built.
  EXPECT_EQ(std::get<primitives::LeaseSet2>(sent[0].store->payload.value).leases, returned);

  // A fourth tunnel before an old one expired: four leases, not three, so it publishes 30 s on.
  f.run_for(5s);
  f.call([&] { returned = f.manager().on_inbound_tunnel_built(lease(0xc4, 4)); });
  EXPECT_EQ(returned.size(), 4u);
  EXPECT_EQ(f.state(), "PublishState::AwaitingTunnels");
  const std::size_t requests = f.script->floodfill_requests;
  // Stops 0.1 s before the 30 s are over; the next 0.2 s cross the limit and bring exactly one
  // more request.
  f.run_for(29'900ms);
  EXPECT_EQ(f.script->floodfill_requests, requests);
  f.run_for(200ms);
  EXPECT_EQ(f.script->floodfill_requests, requests + 1);

  // Expiring tunnels leave the state alone; an unknown one is reported.
  f.call([&] { f.manager().on_inbound_tunnel_expiring(primitives::TunnelId(4)); });
  // The first call has already removed tunnel 4, so this second one names an unknown tunnel. The
  // count of one shows that the first call was not reported.
  f.call([&] { f.manager().on_inbound_tunnel_expiring(primitives::TunnelId(4)); });
  EXPECT_EQ(logs.count("non-existent inbound tunnel about to expire"), 1u);
  EXPECT_EQ(f.manager().current_leases().size(), 3u);
}

TEST(LeaseSetPublication, WithoutPublishingNothingIsEverSent) {
  korvalen_base::log::CaptureLogs logs;
  Options options;
  options.dont_publish = true;
  PublisherFixture f(options);
  std::vector<primitives::Lease> returned;
  f.call([&] { returned = f.manager().on_inbound_tunnel_built(lease(0xd1, 11)); });
  // The preset lease and the new one: leases are still tracked for the session owner when nothing
  // is published.
  EXPECT_EQ(returned.size(), 2u);
  f.call([&] { f.manager().publish_lease_set(f.identity.signed_lease_set(f.now_seconds(), returned)); });
  // Naming a real floodfill makes the reply usable, so an empty candidate list afterwards means
  // the reply was ignored.
  std::vector<primitives::RouterId> named = {f.floodfills[0].id()};
  f.call([&] { f.manager().on_database_search_reply(f.key(), named); });
  // Long enough for the 30 s tunnel wait, the flooding delay and a whole verification, had any of
  // them been started.
  f.run_for(120s);
  EXPECT_EQ(f.state(), "PublishState::Inactive");
  EXPECT_TRUE(f.take_sent().empty());
  EXPECT_EQ(f.script->floodfill_requests, 0u);
  EXPECT_TRUE(f.script->router_queries.empty());
  EXPECT_TRUE(f.manager().floodfills().empty());
  EXPECT_FALSE(logs.contains("received DSRM for lease set storage verification"));
}

TEST(LeaseSetPublication, KeepsTheTenClosestOfTheNetDbAnswerAndTheFloodfillsLearnedMeanwhile) {
  Options options;
  options.num_floodfills = 13;
  PublisherFixture f(options);
  const auto ff = f.by_distance();
  ASSERT_EQ(f.script->floodfill_requests, 0u) << "the first request is answered on the first run";
  // The network database knows the ten farthest; a search reply names the three closest.
  f.script->floodfills.clear();
  // Indexes 3 to 12, ten in all. This works because the first request has not been answered yet,
  // so the changed list is the first one the manager sees.
  for (std::size_t i = 3; i < ff.size(); ++i) f.script->floodfills.emplace_back(ff[i].id(), ff[i].key());
  // The router infos have to be in the storage before the search reply arrives, because a reply
  // names only router ids.
  for (std::size_t i = 0; i < 3; ++i) f.storage().add_router(ff[i].router.info);
  // Builds the same tunnel again, which keeps the lease count at the configured one; a second
  // tunnel id would make two leases and start the 30 s wait. An assertion failing in here leaves
  // only the lambda.
  auto publish_again = [&] {
    f.call([&] { (void)f.manager().on_inbound_tunnel_built(lease(0xa1, 7001)); });
    ASSERT_EQ(f.state(), "PublishState::AwaitingLeaseSet");
    f.call([&] {
      f.manager().publish_lease_set(f.identity.signed_lease_set(f.now_seconds(), f.manager().current_leases()));
    });
    f.run_for(0ns);
  };
  f.run_for(11s);
  ASSERT_EQ(f.state(), "PublishState::VerifyStorage");
  const std::vector<primitives::RouterId> named = {ff[0].id(), ff[1].id(), ff[2].id()};
  f.call([&] { f.manager().on_database_search_reply(f.key(), named); });
  // Ten from the network database plus three from the search reply: the limit of ten is not
  // applied when a reply adds candidates.
  EXPECT_EQ(f.manager().floodfills().size(), 13u);

  f.take_sent();
  // A tunnel built during verification abandons it; the floodfill sets keep what they hold.
  const auto failing = f.manager().failing_floodfills();
  const auto used = f.manager().used_floodfills();
  // Guards the comparisons below, which would also pass if both sets were empty.
  ASSERT_FALSE(failing.empty());
  f.call([&] { (void)f.manager().on_inbound_tunnel_built(lease(0xa1, 7001)); });
  EXPECT_EQ(f.manager().failing_floodfills(), failing);
  EXPECT_EQ(f.manager().used_floodfills(), used);
  publish_again();
  // The next answer merges with the thirteen candidates and cuts them to ten: indexes 0 to 2 from
  // the search reply and 3 to 9 from the network database stay, while 10 to 12 go.
  EXPECT_EQ(f.manager().floodfills().size(), 10u);
  for (std::size_t i = 0; i < ff.size(); ++i) {
    EXPECT_EQ(f.manager().floodfills().contains(ff[i].id()), i < 10) << "floodfill " << i;
  }
  auto sent = f.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, ff[0].id());

  // An empty answer: the candidates kept carry the next cycle.
  f.script->floodfills.clear();
  // Lets the flooding delay and the verification of the previous store pass before the list is
  // requested again.
  f.run_for(30s);
  f.take_sent();
  publish_again();
  sent = f.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(f.manager().floodfills().size(), 10u);
}

TEST(LeaseSetPublication, RetriesWhileNoFloodfillIsKnownAndEndsWhenTheNetDbIsGone) {
  {
    korvalen_base::log::CaptureLogs logs;
    Options options;
    options.num_floodfills = 0;
    PublisherFixture f(options);
    f.run_for(3500ms);
    // An empty answer leads to a new request a second later, and the manager stays alive.
    EXPECT_EQ(f.script->floodfill_requests, 4u) << "at 0, 1, 2 and 3 s";
    EXPECT_EQ(logs.count("no floodfills, trying again later"), 4u);
    EXPECT_FALSE(f.ended);
  }
  {
    korvalen_base::log::CaptureLogs logs;
    Options options;
    PublisherFixture f(options);
    f.run_for(11s);
    // Takes effect from the next request; the one at the start was answered long before.
    f.script->drop_floodfill_requests = true;
    // A second lease is more than the one configured, so the request comes only after the 30 s
    // wait; the 31 s below cover it.
    f.call([&] { (void)f.manager().on_inbound_tunnel_built(lease(0xa2, 12)); });
    f.run_for(31s);
    EXPECT_TRUE(f.ended) << "a floodfill request dropped unanswered ends the manager";
    EXPECT_EQ(f.state(), "PublishState::Poisoned");
  }
}

TEST(LeaseSetPublication, ASendRefusedByThePoolIsRetriedAtTheSameFloodfill) {
  korvalen_base::log::CaptureLogs logs;
  Options options;
  options.num_floodfills = 3;
  // Without leases no store can be built, so the manager adds nothing to the channel while the
  // test fills it.
  options.leases = {};
  options.num_inbound = 1;
  PublisherFixture f(options);
  // Fill the pool's channel, then give the manager its tunnel.
  auto sender = f.pool_sender();
  std::size_t fillers = 0;
  while (!sender.try_send(tunnel::pool::TunnelPoolMessage{tunnel::pool::TunnelPoolMessage::Message{}})) ++fillers;
  ASSERT_EQ(fillers, tunnel::pool::kPoolMessageCapacity);
  // This single tunnel meets the configured count, so the manager asks for a lease set at once and
  // the next call can supply it.
  f.call([&] { (void)f.manager().on_inbound_tunnel_built(lease(0xa1, 7001)); });
  f.call([&] { f.manager().publish_lease_set(f.identity.signed_lease_set(f.now_seconds(), f.manager().current_leases())); });
  f.run_for(0ns);
  auto refused = logs.find("failed to send DSM to floodfill, trying again later");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->field("error"), "channel full");
  // A full channel says nothing about the floodfill, so it is not marked as failing and stays the
  // first choice.
  EXPECT_TRUE(f.manager().failing_floodfills().empty());

  // The fillers are not router deliveries and come back as unopened entries. Their exact number
  // shows that the refused store was never queued, and taking them makes room for the retry.
  EXPECT_EQ(f.take_sent().size(), fillers);
  f.run_for(1s);
  auto sent = f.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, f.by_distance()[0].id());
  EXPECT_EQ(sent[0].clove_type, i2np::MessageType::DatabaseStore);
}

}  // namespace
}  // namespace korvalen_core::destination::publisher::testing

namespace korvalen_core::destination::publisher::testing {
namespace {

TEST(LeaseSetPublication, AFloodfillWhoseKeyCannotBeSealedToIsDropped) {
  korvalen_base::log::CaptureLogs logs;
  PublisherFixture f;
  const auto ff = f.by_distance();
  // The closest floodfill announces a key of small order.
  for (auto& [id, key] : f.script->floodfills) {
    // Changing the scripted answer is enough, because the manager seals to the key it is given
    // there. It has to happen before the first run, when that answer is sent.
    if (id == ff[0].id()) key = crypto::StaticPublicKey(std::array<std::uint8_t, 32>{});
  }
  auto sent = f.run_collecting(1500ms);
  EXPECT_TRUE(logs.contains("cannot encrypt to floodfill, dropping it"));
  // The floodfill leaves the candidates altogether; marking it as failing would let it be chosen
  // again once every other one had failed.
  EXPECT_FALSE(f.manager().floodfills().contains(ff[0].id()));
  ASSERT_EQ(sent.size(), 1u) << "the retry a second later goes to the next floodfill";
  EXPECT_EQ(sent[0].to, ff[1].id());
  EXPECT_GE(sent[0].sent_at, 1s);
}

}  // namespace
}  // namespace korvalen_core::destination::publisher::testing
