/*
 * Checks how a profile storage on the simulated runtime takes in stored and newly arrived routers,
 * sorts them into buckets, updates their counters and hands changes to a backup. Data goes in
 * through Storage::create, add_router or discover_router, is changed by the counter calls and
 * comes out through backup(). The order of backups matters, because each one moves the baseline
 * against which the next finds changes. SimRuntime is reached through static calls, and a
 * Simulation is created before the storage in each test that has one. The failing rule of Profile
 * is tested without a storage, with explicit times.
 */
#include <gtest/gtest.h>

#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/profile/tests/router_infos.hpp"
#include "korvalen-core/util/testing/poll_once.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/log/capture.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::profile;
using namespace std::chrono_literals;
using profile::testing::make_router;
using profile::testing::make_routers;
using profile::testing::RouterTraits;
using profile::testing::TestRouter;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using Storage = ProfileStorage<SimRuntime>;

// Filter for get_routers that accepts every candidate, so a listing shows the plain contents and
// order of the buckets.
auto any_router = [](const auto&, const auto&, const auto&) { return true; };

TEST(ProfileStorageNew, KeepsProfilesOfStoredRoutersOnly) {
  Simulation world{1};
  // Must exist before create(), which writes the log line looked up below.
  korvalen_base::log::CaptureLogs logs;
  auto known = make_router();
  auto unknown = make_router();
  Profile counted;
  counted.num_accepted = 7;
  // The second entry cannot be parsed as a router info. It must be skipped without losing the
  // valid one before it.
  std::vector<std::vector<std::uint8_t>> routers{known.bytes(), {1, 2, 3}};
  // Neither profile has a stored router: one id is well formed but unknown, the other is not an id
  // at all.
  std::vector<StoredProfile> profiles{{unknown.id().text(), counted}, {"not base64!", counted}};
  auto storage = Storage::create(routers, profiles);

  auto line = logs.find("initialize profile storage");
  ASSERT_TRUE(line);
  // The log counts what was passed in, not what was kept: two routers here, while num_routers()
  // gives 1.
  EXPECT_EQ(line->field("num_routers"), "2");
  EXPECT_EQ(line->field("num_profiles"), "2");
  EXPECT_EQ(storage.num_routers(), 1u);
  // The known router had no stored profile, so it gets a default one. The 7 accepted tunnels of
  // the unknown router must not end up there.
  EXPECT_EQ(storage.get_profile(known.id()), Profile{});
  EXPECT_FALSE(storage.get_profile(unknown.id()));
  EXPECT_EQ(storage.tables().sizes().profiles, 1u);
  // Unanswered and reachable: the rest bucket.
  EXPECT_TRUE(storage.tables().in_bucket(Bucket::Rest, known.id()));

  auto empty = Storage::create({}, {});
  auto sizes = empty.tables().sizes();
  EXPECT_EQ(sizes.routers + sizes.profiles + sizes.fast + sizes.standard + sizes.rest, 0u);
}

TEST(ProfileStorageAddRouter, PlacesByBandwidthClassAndKeepsKnownProfiles) {
  Simulation world{1};
  auto storage = Storage::create({}, {});
  auto router = make_router({.caps = "XR"});
  const auto id = router.id();

  // Leaves a failure count of 1 before any router info is known, which makes the reset by the
  // first add_router visible.
  storage.dial_failed(id);  // creates a profile for a router without router info
  EXPECT_EQ(storage.get_profile(id)->num_dial_failures, 1u);
  EXPECT_TRUE(storage.add_router(router.info));
  EXPECT_EQ(storage.get_profile(id), Profile{});  // first router info: fresh profile
  EXPECT_TRUE(storage.tables().in_bucket(Bucket::Fast, id));

  storage.connection_established(id);
  // Same identity with other capabilities, so this add_router is an update and not a new router.
  // It has to move the id from Fast to Standard, not list it in both.
  auto slower = router.info;
  slower.capabilities = primitives::Capabilities::parse("LR");
  EXPECT_TRUE(storage.add_router(slower));
  EXPECT_EQ(storage.get_profile(id)->num_connection, 1u);  // known router keeps its counters
  EXPECT_FALSE(storage.tables().in_bucket(Bucket::Fast, id));
  EXPECT_TRUE(storage.tables().in_bucket(Bucket::Standard, id));

  korvalen_base::log::CaptureLogs logs;
  // Would belong in Fast by its capabilities, but has no address left to dial. The refusal must
  // come before anything is replaced, so the stored info still says LR.
  auto unreachable = router.info;
  unreachable.addresses.clear();
  unreachable.capabilities = primitives::Capabilities::parse("XR");
  EXPECT_FALSE(storage.add_router(unreachable));
  EXPECT_TRUE(logs.contains("cannot add router, ntcp2 address is not reachable"));
  EXPECT_EQ(storage.get_router(id)->capabilities.to_string(), "LR");  // earlier one stays
  auto hidden = make_router({.dialable = false});
  EXPECT_FALSE(storage.add_router(hidden.info));
  EXPECT_FALSE(storage.contains_router(hidden.id()));
}

// Covers a case where buckets overlap: an update puts a Rest member into Fast without taking it
// out of Rest. Callers that list Bucket::Any must therefore expect the same id twice.
TEST(ProfileStorageAddRouter, RestMemberAlsoEntersFastUntilTheNextRebuild) {
  Simulation world{1};
  auto router = make_router({.caps = "LR"});
  // Going through create() matters: there an LR router without an answered tunnel starts in Rest,
  // while add_router puts new capabilities straight into Fast or Standard.
  std::vector<std::vector<std::uint8_t>> stored{router.bytes()};
  auto storage = Storage::create(stored, {});
  ASSERT_TRUE(storage.tables().in_bucket(Bucket::Rest, router.id()));
  auto faster = router.info;
  faster.capabilities = primitives::Capabilities::parse("XR");
  ASSERT_TRUE(storage.add_router(faster));
  auto listed = storage.get_routers(Bucket::Any, any_router);
  ASSERT_EQ(listed.size(), 2u);  // fast first, then rest
  EXPECT_EQ(listed[0], router.id());
  EXPECT_EQ(listed[1], router.id());
}

TEST(ProfileStorageCounters, EachOperationChangesItsFields) {
  Simulation world{1};
  auto storage = Storage::create({}, {});
  auto router = make_router();
  const auto id = router.id();
  ASSERT_TRUE(storage.add_router(router.info));
  // Nothing in this test moves the simulated clock on, so the timestamps set below can be compared
  // for equality.
  const auto now = SimRuntime::time_since_epoch();

  storage.tunnel_rejected(id);
  EXPECT_EQ(storage.get_profile(id)->last_declined, now);
  // An acceptance clears the time of the last rejection but not the count, so num_rejected is
  // still 1 at the end.
  storage.tunnel_accepted(id);
  EXPECT_FALSE(storage.get_profile(id)->last_declined);
  storage.tunnel_not_answered(id);
  // One selection and two releases take the counter through 1, 0 and 0 again.
  storage.selected_for_tunnel(id);
  storage.unselected(id);
  storage.unselected(id);  // stays at 0
  storage.tunnel_test_succeeded(id);
  storage.tunnel_test_failed(id);
  storage.lookup_succeeded(id);
  storage.lookup_failed(id);
  storage.lookup_no_response(id);
  storage.dial_failed(id);
  storage.connection_established(id);
  auto p = *storage.get_profile(id);
  EXPECT_EQ(p.num_rejected, 1u);
  EXPECT_EQ(p.num_accepted, 1u);
  EXPECT_EQ(p.num_unaswered, 1u);
  EXPECT_EQ(p.num_selected, 0u);
  EXPECT_EQ(p.num_test_successes, 1u);
  EXPECT_EQ(p.num_test_failures, 1u);
  EXPECT_EQ(p.num_lookup_successes, 1u);
  EXPECT_EQ(p.num_lookup_failures, 1u);
  EXPECT_EQ(p.num_lookup_no_responses, 1u);
  EXPECT_EQ(p.num_dial_failures, 1u);
  EXPECT_EQ(p.num_connection, 1u);
  // Still set although a connection was established afterwards: a successful connection does not
  // clear the last dial failure.
  EXPECT_EQ(p.last_dial_failure, now);
  EXPECT_EQ(p.last_activity, now);

  // Unknown routers: lookups and tunnel counters are ignored and never crash.
  auto stranger = make_router().id();
  storage.lookup_failed(stranger);
  storage.tunnel_accepted(stranger);
  storage.selected_for_tunnel(stranger);
  EXPECT_FALSE(storage.get_profile(stranger));
  // Unlike the three calls before it, this one creates the missing profile, as dial_failed does.
  storage.connection_established(stranger);
  EXPECT_EQ(storage.get_profile(stranger)->num_connection, 1u);
}

TEST(ProfileStorageCounters, BuildResultsCountEveryHopAndReportTheLastRejection) {
  Simulation world{1};
  auto storage = Storage::create({}, {});
  auto routers = make_routers(4);
  for (auto& r : routers) ASSERT_TRUE(storage.add_router(r.info));
  // Raises the count to 1, so that the hop which was not reached can be seen to give its selection
  // back.
  storage.selected_for_tunnel(routers[2].id());
  const error::TunnelError e1(error::TunnelError::TunnelRejected{10});
  const error::TunnelError e2(error::TunnelError::TunnelRejected{30});
  // The first rejection is at index 1, yet the hops at 2 and 3 must still be counted. The error
  // returned is that of index 3, carrying 30, not the earlier one with 10.
  auto result = storage.record_build_results({{routers[0].id(), HopAccepted{}},
                                              {routers[1].id(), HopRejected{e1}},
                                              {routers[2].id(), HopNotReached{}},
                                              {routers[3].id(), HopRejected{e2}}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), error::Error(e2));
  EXPECT_EQ(storage.get_profile(routers[0].id())->num_accepted, 1u);
  EXPECT_EQ(storage.get_profile(routers[1].id())->num_rejected, 1u);
  EXPECT_EQ(storage.get_profile(routers[2].id())->num_selected, 0u);
  EXPECT_EQ(storage.get_profile(routers[3].id())->num_rejected, 1u);
  EXPECT_TRUE(storage.record_build_results({{routers[0].id(), HopAccepted{}}}).ok());
}

// A recent rejection or dial failure makes a profile failing, and so does a poor ratio of rejected
// to accepted tunnels. A rejection counts for less than 180 seconds: 179 is failing, 180 is not.
// With one acceptance, four rejections are tolerated and five are not; with none, a single
// rejection is enough.
TEST(Profile, IsFailing) {
  const Profile::Time now = std::chrono::seconds(1'000'000);
  struct Case {
    std::optional<std::chrono::seconds> declined_ago, dial_failure_ago;
    std::uint64_t accepted, rejected;
    bool failing;
  };
  const Case cases[] = {
      {179s, std::nullopt, 0, 0, true},  {180s, std::nullopt, 0, 0, false}, {std::nullopt, 10s, 0, 0, true},
      {std::nullopt, 200s, 0, 0, false}, {std::nullopt, std::nullopt, 0, 1, true},
      {std::nullopt, std::nullopt, 1, 4, false}, {std::nullopt, std::nullopt, 1, 5, true},
      {-5s, std::nullopt, 0, 0, true},  // a time after now counts as no time elapsed
  };
  for (const auto& c : cases) {
    Profile p;
    // A negative age gives a time in the future: -5s sets last_declined to now plus 5 seconds.
    if (c.declined_ago) p.last_declined = now - *c.declined_ago;
    if (c.dial_failure_ago) p.last_dial_failure = now - *c.dial_failure_ago;
    p.num_accepted = c.accepted;
    p.num_rejected = c.rejected;
    EXPECT_EQ(p.is_failing_at(now), c.failing) << c.accepted << "/" << c.rejected;
  }
}

TEST(ProfileStorageBackup, TakesRawRouterInfosOnceAndEveryProfileNotYetHandedOver) {
  Simulation world{1};
  auto stored = make_router();
  std::vector<std::vector<std::uint8_t>> routers{stored.bytes()};
  auto storage = Storage::create(routers, {});
  auto arrived = make_router();
  const std::vector<std::uint8_t> first{1}, second{2};
  ASSERT_TRUE(storage.discover_router(arrived.info, first));
  // The same router arrives again before a backup, so the later raw bytes replace the earlier ones
  // and only one entry results.
  ASSERT_TRUE(storage.discover_router(arrived.info, second));
  auto refused = make_router({.dialable = false});
  EXPECT_FALSE(storage.discover_router(refused.info, first));

  auto find = [](const std::vector<StorageEntry>& entries, const TestRouter& r) {
    for (const auto& e : entries)
      if (e.router_id == r.id().text()) return e;
    // An empty entry stands for "not found". Its router_info is empty too, so the check on the
    // stored router's missing info proves something only together with the check on its id length.
    return StorageEntry{};
  };
  auto entries = storage.backup().entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(find(entries, arrived).router_info, second);
  // The stored router came in through create(), so its info is not handed back for writing. It has
  // an entry only because no profile was stored for it.
  EXPECT_FALSE(find(entries, stored).router_info);
  EXPECT_EQ(find(entries, stored).router_id.size(), 44u);

  // Nothing changed, nothing arrived: nothing to write.
  EXPECT_TRUE(storage.backup().entries.empty());
  // Changes the profile alone, so the next entry carries the new count but no router info, which
  // was already handed over.
  storage.tunnel_accepted(arrived.id());
  entries = storage.backup().entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].router_id, arrived.id().text());
  EXPECT_FALSE(entries[0].router_info);
  EXPECT_EQ(entries[0].profile.num_accepted, 1u);
}

// A backup writes a profile only when it differs from the one on disk, and names the routers
// whose files an earlier run or backup left but which the storage no longer holds.
TEST(ProfileStorageBackup, WritesChangedProfilesAndRemovesWhatTheStorageDropped) {
  Simulation world{1};
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SimRuntime::time_since_epoch()).count());
  // 73 hours before the simulated now, old enough for expire_and_trim to drop this router later in
  // the test. Creation itself still keeps it.
  const std::uint64_t old_ms = now_ms - 73ull * 3600 * 1000;
  auto with_profile = make_router({.caps = "LR", .published_ms = now_ms});
  auto without_profile = make_router({.caps = "LR", .published_ms = old_ms});
  auto orphan = make_router();
  Profile counted;
  counted.num_accepted = 3;
  counted.last_activity = std::chrono::seconds(5);
  std::vector<std::vector<std::uint8_t>> routers{with_profile.bytes(), without_profile.bytes()};
  // The orphan has a profile but no router info, so the storage does not take it in and the first
  // backup names it for removal.
  std::vector<StoredProfile> profiles{{with_profile.id().text(), counted}, {orphan.id().text(), counted}};
  auto storage = Storage::create(routers, profiles);

  auto backup = storage.backup();
  ASSERT_EQ(backup.entries.size(), 1u) << "the stored profile is on disk as it is";
  EXPECT_EQ(backup.entries[0].router_id, without_profile.id().text());
  EXPECT_EQ(backup.removed, std::vector<std::string>{orphan.id().text()});

  // Changes one router while the other expires, so a single backup has to report both a write and
  // a removal. The dropped router must not appear among the entries.
  storage.tunnel_rejected(with_profile.id());
  storage.tables().expire_and_trim(SimRuntime::time_since_epoch());
  ASSERT_FALSE(storage.contains_router(without_profile.id()));
  backup = storage.backup();
  ASSERT_EQ(backup.entries.size(), 1u);
  EXPECT_EQ(backup.entries[0].router_id, with_profile.id().text());
  EXPECT_EQ(backup.entries[0].profile.num_rejected, 1u);
  EXPECT_EQ(backup.removed, std::vector<std::string>{without_profile.id().text()});

  // Removals are reported once, like entries: a repeated backup is empty on both sides.
  backup = storage.backup();
  EXPECT_TRUE(backup.entries.empty());
  EXPECT_TRUE(backup.removed.empty());
}

// More stored routers than the storage keeps: trimmed to the limit at once, the dropped ones
// named for removal by the first backup.
TEST(ProfileStorageNew, TrimsWhatWasStoredToTheLimitAtOnce) {
  Simulation world{1};
  // Passes the hard limit by 100. What remains is kMaxRouters, with exactly one profile per router
  // left.
  const std::size_t count = kRouterHardLimit + 100;
  std::vector<std::vector<std::uint8_t>> routers;
  routers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) routers.push_back(make_router().bytes());
  auto storage = Storage::create(routers, {});
  EXPECT_EQ(storage.tables().sizes().routers, kMaxRouters);
  EXPECT_EQ(storage.tables().sizes().profiles, kMaxRouters);
  auto backup = storage.backup();
  EXPECT_EQ(backup.removed.size(), count - kMaxRouters);
  // None of the kept routers had a stored profile, so each one gets an entry.
  EXPECT_EQ(backup.entries.size(), kMaxRouters);
}

}  // namespace
