/*
 * Tests how routers are scored, sorted into buckets, selected, expired and capped. Stored feeds
 * Storage::create with serialized routers and profiles, while Live starts from an empty storage,
 * adds routers and then reports tunnel-build results. The tests that need a storage set up a
 * Simulation first, and its clock is moved with run_for, so periodic maintenance falls at exact,
 * repeatable moments. Where one step is to be checked by itself, a test calls rebuild_buckets or
 * expire_and_trim directly instead of waiting for the periodic task.
 */
#include <gtest/gtest.h>

#include <random>

#include "korvalen-core/profile/limits.hpp"
#include "korvalen-core/profile/participation_share.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/profile/tests/router_infos.hpp"
#include "korvalen-core/util/testing/poll_once.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::profile;
using namespace std::chrono_literals;
using profile::testing::make_router;
using profile::testing::make_routers;
using profile::testing::TestRouter;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using Storage = ProfileStorage<SimRuntime>;

// num_unaswered stays zero, so the profile has accepted + rejected answers in total.
Profile answered(std::uint64_t accepted, std::uint64_t rejected) {
  Profile p;
  p.num_accepted = accepted;
  p.num_rejected = rejected;
  return p;
}

// Stored routers with stored profiles, as the front end hands them over.
struct Stored {
  // Serialized bytes, not RouterInfo objects, so Storage::create has to parse them; a profile is
  // tied to its router by the id text.
  std::vector<std::vector<std::uint8_t>> routers;
  std::vector<StoredProfile> profiles;
  // With nullopt the router goes in without a profile, which makes it an unanswered one at
  // construction.
  void add(const TestRouter& router, std::optional<Profile> profile) {
    routers.push_back(router.bytes());
    if (profile) profiles.push_back({router.id().text(), *profile});
  }
};

TEST(Score, MatchesTheWorkedExamples) {
  // (10 * 0.5 + 3) / (4 + 10) = 8 / 14.
  EXPECT_NEAR(score(answered(3, 1), 0.5), 8.0 / 14.0, 1e-12);
  Profile unanswered_once;
  unanswered_once.num_unaswered = 1;
  // A request that got no reply still counts among the answers, with nothing accepted: (10 * 0.5 +
  // 0) / (1 + 10) = 5 / 11.
  EXPECT_NEAR(score(unanswered_once, 0.5), 5.0 / 11.0, 1e-12);
}

TEST(Selection, ShareTestOfTheTunnelSelectors) {
  EXPECT_TRUE(can_participate(0, 0));
  EXPECT_FALSE(can_participate(3, 1));  // 0.333... is not below 0.33
  EXPECT_TRUE(can_participate(4, 1));
}

TEST(BucketsAtConstruction, FollowTheFastAndStandardStages) {
  Simulation world{1};
  Stored stored;
  std::vector<TestRouter> fast_answered = make_routers(150, {.caps = "XR"});
  std::vector<TestRouter> slow_answered = make_routers(50, {.caps = "LR"});
  std::vector<TestRouter> unanswered = make_routers(20, {.caps = "XR"});
  auto congested = make_router({.caps = "XRE"});
  auto unreachable = make_router({.caps = "XU"});
  // Each of these has 150 answers in total, so the score rises with i alone: router 0 has none
  // accepted, router 149 has 149 of 150.
  for (std::size_t i = 0; i < fast_answered.size(); ++i) stored.add(fast_answered[i], answered(i, 150 - i));
  for (auto& r : slow_answered) stored.add(r, answered(1, 1));
  for (auto& r : unanswered) stored.add(r, std::nullopt);
  // The perfect records of these two show that capabilities are checked before scores: they would
  // otherwise rank at the top.
  stored.add(congested, answered(100, 0));
  stored.add(unreachable, answered(100, 0));
  auto storage = Storage::create(stored.routers, stored.profiles);

  auto sizes = storage.tables().sizes();
  EXPECT_EQ(sizes.fast, 100u);
  // The 50 X routers that did not fit into fast, plus the 50 slow answered ones.
  EXPECT_EQ(sizes.standard, 100u);
  // Just the 20 unanswered routers; the congested and the unreachable one are counted nowhere, so
  // the three sizes add up to 220 of 222.
  EXPECT_EQ(sizes.rest, 20u);
  // Higher accepted counts score higher: the best 100 of the X routers are fast.
  for (std::size_t i = 50; i < 150; ++i) EXPECT_TRUE(storage.tables().in_bucket(Bucket::Fast, fast_answered[i].id()));
  for (std::size_t i = 0; i < 50; ++i)
    EXPECT_TRUE(storage.tables().in_bucket(Bucket::Standard, fast_answered[i].id()));
  EXPECT_FALSE(storage.tables().in_bucket(Bucket::Any, congested.id()));
  EXPECT_FALSE(storage.tables().in_bucket(Bucket::Any, unreachable.id()));
}

TEST(BucketsAtConstruction, SmallGroups) {
  Simulation world{1};
  {
    Stored stored;
    auto answered_o = make_routers(10, {.caps = "OR"});
    auto unanswered_o = make_routers(5, {.caps = "OR"});
    for (auto& r : answered_o) stored.add(r, answered(2, 1));
    for (auto& r : unanswered_o) stored.add(r, std::nullopt);
    // The storage is a temporary that dies at the end of this statement; auto copies the sizes out
    // before that.
    auto sizes = Storage::create(stored.routers, stored.profiles).tables().sizes();
    // Ten answered routers are fewer than fast can hold, so all of them go there and none is left
    // over for standard. The unanswered ones do not fill the free places.
    EXPECT_EQ(sizes.fast, 10u);
    EXPECT_EQ(sizes.standard, 0u);
    EXPECT_EQ(sizes.rest, 5u);
  }
  {
    Stored stored;
    for (auto& r : make_routers(8, {.caps = "XR"})) stored.add(r, std::nullopt);
    auto sizes = Storage::create(stored.routers, stored.profiles).tables().sizes();
    // Fast caps alone are not enough at construction: without an answer a router starts in rest.
    EXPECT_EQ(sizes.fast + sizes.standard, 0u);
    EXPECT_EQ(sizes.rest, 8u);
  }
}

// Routers added through add_router, then given tunnel-build answers.
struct Live {
  // Declared before the storage on purpose: members are built in this order and destroyed in
  // reverse, so the simulation exists for the storage's whole life.
  Simulation world{1};
  Storage storage = Storage::create({}, {});
  std::vector<TestRouter> add(std::size_t count, const std::string& caps, std::uint64_t accepts) {
    auto routers = make_routers(count, {.caps = caps});
    for (auto& r : routers) {
      EXPECT_TRUE(storage.add_router(r.info));
      for (std::uint64_t i = 0; i < accepts; ++i) storage.tunnel_accepted(r.id());
      // One missing reply each, so even accepts = 0 leaves a router with an answer on record;
      // accepts = 1 gives a ratio of 1 / 2.
      storage.tunnel_not_answered(r.id());
    }
    return routers;
  }
};

TEST(BucketRebuild, FillsFastThenStandardThenRest) {
  {
    Live live;
    live.add(120, "OR", 1);
    live.storage.tables().rebuild_buckets();
    auto sizes = live.storage.tables().sizes();
    // All 120 have the same score, so the limit alone decides: 100 fill fast and the other 20
    // overflow into standard.
    EXPECT_EQ(sizes.fast, 100u);
    EXPECT_EQ(sizes.standard, 20u);
    EXPECT_EQ(sizes.rest, 0u);
  }
  {
    Live live;
    live.add(500, "LR", 1);
    live.storage.tables().rebuild_buckets();
    auto sizes = live.storage.tables().sizes();
    // L routers do not qualify for fast even while it is empty; 300 fill standard and the
    // remaining 200 go to rest.
    EXPECT_EQ(sizes.fast, 0u);
    EXPECT_EQ(sizes.standard, 300u);
    EXPECT_EQ(sizes.rest, 200u);
  }
}

TEST(BucketRebuild, DropsUnreachableAndMovesUnansweredToRest) {
  Live live;
  auto good = live.add(3, "XR", 2);
  auto quiet = make_router({.caps = "XR"});
  ASSERT_TRUE(live.storage.add_router(quiet.info));
  // The same identity with new capabilities: adding it replaces the stored info of good[0], and
  // the next rebuild has to notice that the router became unreachable.
  auto gone = good[0].info;
  gone.capabilities = primitives::Capabilities::parse("XU");
  ASSERT_TRUE(live.storage.add_router(gone));
  live.storage.tables().rebuild_buckets();
  EXPECT_FALSE(live.storage.tables().in_bucket(Bucket::Any, good[0].id()));
  EXPECT_TRUE(live.storage.tables().in_bucket(Bucket::Fast, good[1].id()));
  // The three answered routers matter here as well, since a rebuild without any answers would
  // leave the quiet one where it was added.
  EXPECT_TRUE(live.storage.tables().in_bucket(Bucket::Rest, quiet.id()));
  EXPECT_FALSE(live.storage.tables().in_bucket(Bucket::Fast, quiet.id()));
}

TEST(BucketRebuild, WithoutAnswersChangesNothing) {
  Live live;
  // A count of zero adds no router, so not one member of this storage has an answer.
  auto routers = live.add(0, "XR", 0);
  auto quiet = make_routers(5, {.caps = "XR"});
  for (auto& r : quiet) ASSERT_TRUE(live.storage.add_router(r.info));
  live.storage.tables().rebuild_buckets();
  // The five stay in fast, where add_router put them. Were they moved to rest as unanswered, a new
  // storage would have no fast routers until its first tunnel replies came in.
  EXPECT_EQ(live.storage.tables().sizes().fast, 5u);
  EXPECT_EQ(live.storage.tables().sizes().rest, 0u);
}

TEST(BucketRebuild, ThousandsOfRoutersAreRankedByScore) {
  Live live;
  // The fixed seed makes the counts the same on every run, although the router ids are random.
  std::mt19937 rng(7);
  auto routers = make_routers(3000, {.caps = "LR"});
  auto fast = make_routers(300, {.caps = "XR"});
  routers.insert(routers.end(), std::make_move_iterator(fast.begin()), std::make_move_iterator(fast.end()));
  for (auto& r : routers) {
    ASSERT_TRUE(live.storage.add_router(r.info));
    // Both counts lie in 0 to 7; a router that draws zero twice stays unanswered and has to be
    // skipped in the scoring below.
    const auto accepts = rng() % 8, rejects = rng() % 8;
    for (std::uint32_t i = 0; i < accepts; ++i) live.storage.tunnel_accepted(r.id());
    for (std::uint32_t i = 0; i < rejects; ++i) live.storage.tunnel_rejected(r.id());
  }
  live.storage.tables().rebuild_buckets();
  auto sizes = live.storage.tables().sizes();
  EXPECT_EQ(sizes.fast, 100u);
  EXPECT_EQ(sizes.standard, 300u);
  // No router is lost: with 3300 in total, 2900 must be in rest.
  EXPECT_EQ(sizes.fast + sizes.standard + sizes.rest, routers.size());

  // Scores with the mean of all answered members; standard beats rest throughout.
  auto reader = live.storage.reader();
  // Recomputes the mean from the profiles rather than asking the tables for it, so the ranking is
  // checked independently.
  double sum = 0;
  std::size_t n = 0;
  for (auto& [id, p] : reader.profiles())
    if (p.num_answers()) sum += participation_ratio(p), ++n;
  const double mean = sum / static_cast<double>(n);
  // Scores lie between 0 and 1, so these starting values give way to the first real score on
  // either side.
  double worst_standard = 1e9, best_rest = -1e9;
  for (auto& r : routers) {
    const Profile& p = *reader.profile(r.id());
    if (!p.num_answers()) continue;
    if (live.storage.tables().in_bucket(Bucket::Standard, r.id())) worst_standard = std::min(worst_standard, score(p, mean));
    if (live.storage.tables().in_bucket(Bucket::Rest, r.id())) best_rest = std::max(best_rest, score(p, mean));
  }
  // Equality is allowed: with counts of at most 7 many routers share a score, and such a tie can
  // straddle the border between standard and rest.
  EXPECT_GE(worst_standard, best_rest);
}

TEST(Selection, FiltersSeeRouterInfoAndProfile) {
  Live live;
  auto floodfill = make_router({.caps = "XfR"});
  auto failing = make_router({.caps = "XR"});
  auto congested = make_router({.caps = "XRE"});
  for (auto* r : {&floodfill, &failing, &congested}) ASSERT_TRUE(live.storage.add_router(r->info));
  // A single rejection just now marks the router as failing, which the second filter below must
  // see.
  live.storage.tunnel_rejected(failing.id());
  const auto now = SimRuntime::time_since_epoch();

  auto floodfills = live.storage.get_routers(
      Bucket::Any, [](const auto&, const primitives::RouterInfo& info, const Profile&) {
        return info.capabilities.is_floodfill();
      });
  // Comparing the whole vector also proves that the two other routers were filtered out.
  EXPECT_EQ(floodfills, std::vector<primitives::RouterId>{floodfill.id()});
  auto usable = live.storage.get_routers(Bucket::Fast, [now](const auto&, const primitives::RouterInfo& info,
                                                             const Profile& p) {
    return !p.is_failing_at(now) && info.is_reachable() && !info.capabilities.is_congested();
  });
  EXPECT_EQ(usable, std::vector<primitives::RouterId>{floodfill.id()});
  // A filter that accepts everything still finds nothing, because X routers are added to fast and
  // no rebuild has run yet.
  EXPECT_TRUE(live.storage.get_routers(Bucket::Standard, [](const auto&, const auto&, const auto&) { return true; })
                  .empty());

  // 180 seconds after the rejection the router is usable again... unless rejections dominate.
  live.world.run_for(181s);
  // Evens the record to one accepted and one rejected, so the rejection does not dominate once its
  // mark has lapsed.
  live.storage.tunnel_accepted(failing.id());
  EXPECT_FALSE(live.storage.get_profile(failing.id())->is_failing<SimRuntime>());
}

TEST(Maintenance, RebuildsEverySixtySecondsAndEndsWithTheStorage) {
  auto world = std::make_unique<Simulation>(1);
  // Held in an optional so the storage can be destroyed while the simulation goes on running.
  std::optional<Storage> storage(Storage::create({}, {}));
  auto routers = make_routers(3, {.caps = "LR"});
  for (auto& r : routers) {
    ASSERT_TRUE(storage->add_router(r.info));
    // The rebuild needs some answered routers, or it would change nothing and the quiet one would
    // never move.
    storage->tunnel_accepted(r.id());
  }
  auto quiet = make_router({.caps = "LR"});
  ASSERT_TRUE(storage->add_router(quiet.info));
  world->run_for(59s);
  // Still where add_router put it, one second before the first maintenance run.
  EXPECT_TRUE(storage->tables().in_bucket(Bucket::Standard, quiet.id()));
  world->run_for(1s);
  EXPECT_TRUE(storage->tables().in_bucket(Bucket::Rest, quiet.id()));

  // A weak pointer watches the core without keeping it alive, so it expires only when the
  // maintenance task has dropped its own hold too.
  std::weak_ptr<detail::StorageCore> weak = storage->downgrade();
  storage.reset();
  // Gives tasks that are ready a turn without moving the clock.
  world->run_for(std::chrono::seconds(0));
  EXPECT_TRUE(weak.expired());  // the task let go at once
}

// Profiles stored while the clock ran an hour ahead, read back after it was set right: the marks
// lie in the future. The maintenance pulls them back to its own time, so they lapse 180 s after
// its first run instead of an hour later; marks in the past keep their time.
TEST(Maintenance, PullsMarksFromAClockThatRanAheadBackToNow) {
  Simulation world{1};
  const auto start = SimRuntime::time_since_epoch();
  struct Case {
    std::optional<std::chrono::seconds> declined, dial_failure;  // relative to the start
    // Whether the router is still failing just before and just after 240 s (first maintenance
    // run at 60 s, plus the 180-second window).
    bool failing_at_235s, failing_at_245s;
  };
  // The 1h marks are pulled back to 60 s and lapse at 240 s. The mark at 59 s is already past at
  // the first run, so it stays and lapses at 239 s; the one at -10 s lapsed at 170 s.
  const std::vector<Case> cases{
      {1h, std::nullopt, true, false},
      {std::nullopt, 1h, true, false},
      {1h, 1h, true, false},
      {-10s, std::nullopt, false, false},
      {59s, std::nullopt, true, false},
  };
  Stored stored;
  std::vector<TestRouter> routers;
  for (const auto& c : cases) {
    routers.push_back(make_router({.caps = "LR"}));
    Profile p;
    if (c.declined) p.last_declined = start + std::chrono::duration_cast<Time>(*c.declined);
    if (c.dial_failure) p.last_dial_failure = start + std::chrono::duration_cast<Time>(*c.dial_failure);
    stored.add(routers.back(), p);
  }
  auto storage = Storage::create(stored.routers, stored.profiles);
  // Marks that lie in the future count as failing from the start, as does the one ten seconds old.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(storage.get_profile(routers[i].id())->is_failing<SimRuntime>()) << i;
  world.run_for(235s);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(storage.get_profile(routers[i].id())->is_failing<SimRuntime>(), cases[i].failing_at_235s) << i;
  world.run_for(10s);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(storage.get_profile(routers[i].id())->is_failing<SimRuntime>(), cases[i].failing_at_245s) << i;
  // The past mark itself is unchanged, not merely lapsed; clamping must not touch it.
  EXPECT_EQ(storage.get_profile(routers[3].id())->last_declined, start - std::chrono::duration_cast<Time>(10s));
}

TEST(Bounds, OldRouterInfosExpireUnlessABucketOrATunnelNeedsThem) {
  Simulation world{1};
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SimRuntime::time_since_epoch()).count());
  // 73 hours back, which is past the maximum age; the unsigned suffix keeps the product in 64
  // bits.
  const std::uint64_t old_ms = now_ms - 73ull * 3600 * 1000;
  Stored stored;
  auto stale = make_router({.caps = "LR", .published_ms = old_ms});
  auto stale_in_tunnel = make_router({.caps = "LR", .published_ms = old_ms});
  auto stale_fast = make_router({.caps = "XR", .published_ms = old_ms});
  auto fresh = make_router({.caps = "LR", .published_ms = now_ms});
  for (auto* r : {&stale, &stale_in_tunnel, &stale_fast, &fresh}) stored.add(*r, std::nullopt);
  auto storage = Storage::create(stored.routers, stored.profiles);
  // Construction put it in rest as unanswered; adding it again also enters it in fast, and that is
  // what protects it.
  ASSERT_TRUE(storage.add_router(stale_fast.info));  // now in the fast bucket
  // Marks the router as in use by a tunnel, its only protection from expiry here.
  storage.selected_for_tunnel(stale_in_tunnel.id());

  storage.tables().expire_and_trim(SimRuntime::time_since_epoch());
  // Being in rest does not protect a router whose info is too old.
  EXPECT_FALSE(storage.contains_router(stale.id()));
  EXPECT_FALSE(storage.get_profile(stale.id()));
  EXPECT_TRUE(storage.contains_router(stale_in_tunnel.id()));
  EXPECT_TRUE(storage.contains_router(stale_fast.id()));
  EXPECT_TRUE(storage.contains_router(fresh.id()));
  // Gone from the rest bucket too; the fast router still sits in both until the next rebuild.
  EXPECT_EQ(storage.get_routers(Bucket::Rest, [](const auto&, const auto&, const auto&) { return true; }).size(), 3u);

  // Once this window has passed since the selection, the router no longer counts as part of a live
  // tunnel and its old info expires like the other.
  world.run_for(kLiveTunnelWindow);
  storage.tables().expire_and_trim(SimRuntime::time_since_epoch());
  EXPECT_FALSE(storage.contains_router(stale_in_tunnel.id()));
}

TEST(Bounds, RouterInfoPublishedFarInTheFutureIsKeptWithoutOverflow) {
  Simulation world{1};
  // Publication times are the peer's to choose; none may overflow the age arithmetic.
  auto far = make_router({.caps = "LR", .published_ms = std::uint64_t{1} << 60});
  // Read as a signed number this would be -1, a time just before the epoch, and the router would
  // look very old. The 2^60 ms above fits in 64 signed bits, but not after conversion to
  // microseconds or finer.
  auto beyond = make_router({.caps = "LR", .published_ms = ~std::uint64_t{0}});
  Stored stored;
  stored.add(far, std::nullopt);
  stored.add(beyond, std::nullopt);
  auto storage = Storage::create(stored.routers, stored.profiles);
  storage.tables().expire_and_trim(SimRuntime::time_since_epoch());
  EXPECT_TRUE(storage.contains_router(far.id()));
  EXPECT_TRUE(storage.contains_router(beyond.id()));
}

TEST(Bounds, RouterInfoExpiresJustPastTheMaximumAge) {
  Simulation world{1};
  const auto now = SimRuntime::time_since_epoch();
  const auto now_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  const auto max_age_ms = static_cast<std::uint64_t>(std::chrono::milliseconds(kRouterInfoMaxAge).count());
  // An age of exactly the maximum is kept; one millisecond more is dropped.
  auto at_limit = make_router({.caps = "LR", .published_ms = now_ms - max_age_ms});
  auto past_limit = make_router({.caps = "LR", .published_ms = now_ms - max_age_ms - 1});
  Stored stored;
  stored.add(at_limit, std::nullopt);
  stored.add(past_limit, std::nullopt);
  auto storage = Storage::create(stored.routers, stored.profiles);
  // Whole milliseconds, so the boundary is exact.
  storage.tables().expire_and_trim(std::chrono::duration_cast<Time>(std::chrono::milliseconds(now_ms)));
  EXPECT_TRUE(storage.contains_router(at_limit.id()));
  EXPECT_FALSE(storage.contains_router(past_limit.id()));
}

TEST(Bounds, ProfilesNamedByPeersAreCapped) {
  Simulation world{1};
  auto storage = Storage::create({}, {});
  std::vector<primitives::RouterId> ids;
  for (std::size_t i = 0; i < kProfileHardLimit + 50; ++i) {
    std::array<std::uint8_t, 32> hash{};
    // The index bytes at the front make each id distinct, and the rest of the hash stays zero.
    std::memcpy(hash.data(), &i, sizeof(i));
    ids.push_back(primitives::RouterId::from(hash));
    // Reporting a failed dial for an unknown router creates its profile, so peers' ids alone can
    // make the table grow.
    storage.dial_failed(ids.back());
    if (i == 10) world.run_for(1s);  // the first ten are the oldest
  }
  // The last 50 ids were turned away on arrival. Just one second has passed, so no maintenance run
  // has trimmed the table yet.
  EXPECT_EQ(storage.tables().sizes().profiles, kProfileHardLimit);
  storage.tables().expire_and_trim(SimRuntime::time_since_epoch());
  // Trimming goes further down than the limit at insertion, which leaves room for new profiles.
  EXPECT_EQ(storage.tables().sizes().profiles, kMaxProfiles);
  // Indices 0 to 10 were reported before the clock moved, so their profiles are older than the
  // others and go first.
  for (std::size_t i = 0; i <= 10; ++i) EXPECT_FALSE(storage.get_profile(ids[i]));
  EXPECT_FALSE(storage.get_profile(ids.back()));  // refused at the hard limit
}

}  // namespace
