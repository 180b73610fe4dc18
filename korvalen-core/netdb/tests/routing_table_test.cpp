// Routing tables checked against brute force: walks visit every bucket once, and the closest-n
// selections equal sorting all routers by XOR distance; buckets evict only below zero.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/netdb/routing_table.hpp"
#include "korvalen-core/netdb/selection.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::netdb {
namespace {

using primitives::RouterId;

// Only the wall clock is used by the selections.
struct ClockOnly {
  // The selection test passes this same value to routing_key_at, so its expected target and the
  // selections under test use the same day's routing key. A differing date on one side would
  // change the target and with it the order.
  static inline std::int64_t seconds = 1'700'000'000;
  static korvalen_base::task::Duration time_since_epoch() { return std::chrono::seconds(seconds); }
};

RouterId id_of(const KeyBytes& key) { return RouterId::from(key); }

// Takes the low byte of one 64-bit draw for each key byte, so a fixed seed gives the same keys on
// each run.
KeyBytes random_key(std::mt19937_64& rng) {
  KeyBytes key;
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  return key;
}

// Sorts a copy by XOR distance and cuts it to `n`; an `n` beyond the list returns the whole list.
// Two different ids never have the same distance to one target, so the order is unique and an
// unstable sort is enough.
std::vector<RouterId> brute_force(const std::vector<RouterId>& routers, const DhtKey& target, std::size_t n) {
  auto sorted = routers;
  std::sort(sorted.begin(), sorted.end(), [&](const RouterId& a, const RouterId& b) {
    return Distance::between(a.to_bytes(), target.bytes) < Distance::between(b.to_bytes(), target.bytes);
  });
  if (sorted.size() > n) sorted.erase(sorted.begin() + static_cast<std::ptrdiff_t>(n), sorted.end());
  return sorted;
}

// Drains the iterator until it returns empty, so it ends only if the iterator does. Callers check
// the length of the result.
std::vector<std::size_t> walk(const Distance& d) {
  ClosestBucketsIter iter(d);
  std::vector<std::size_t> out;
  while (auto index = iter.next()) out.push_back(*index);
  return out;
}

TEST(ClosestBucketsIter, VisitsEveryBucketOnceInTheOrderOfItsDistanceBits) {
  Distance zero;
  // Zero distance means the target is the local key itself: no bit is set, so the buckets come in
  // plain ascending order.
  auto order = walk(zero);
  ASSERT_EQ(order.size(), 256u);
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(order[i], i);

  struct Case {
    const char* name;
    std::vector<std::size_t> bits;
    std::vector<std::size_t> prefix;
  };
  // Set bits come first, from highest to lowest, then the clear bits from lowest to highest. With
  // bits 0 and 5 set, the walk starts 5, 0 and goes on with 1, 2, 3, 4, 6.
  const std::vector<Case> cases = {
      {"only bit 0", {0}, {0, 1, 2, 3}},
      {"bits 0 and 5", {0, 5}, {5, 0, 1, 2, 3, 4, 6}},
      {"bits 255, 3 and 1", {255, 3, 1}, {255, 3, 1, 0, 2, 4, 5}},
      {"bit 7", {7}, {7, 0, 1, 2, 3, 4, 5, 6, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Distance d;
    // Byte 31 is the least significant. Bit 5 becomes 0x20 in byte 31, and bit 255 becomes 0x80 in
    // byte 0.
    for (auto bit : c.bits) d.bytes[31 - bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    auto visited = walk(d);
    ASSERT_EQ(visited.size(), 256u);
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), visited.begin()));
    auto sorted = visited;
    std::sort(sorted.begin(), sorted.end());
    // Sorting puts repeats side by side, so none here, together with the length of 256, means 256
    // different indices.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(std::count(visited.begin(), visited.end(), 0u), 1);
  }
}

TEST(RoutingTable, ClosestEqualsBruteForceOverEveryCount) {
  std::mt19937_64 rng(7);
  const auto local = id_of(random_key(rng));
  RoutingTable table(local);
  std::vector<RouterId> kept;
  for (int i = 0; i < 400; ++i) table.add_router(id_of(random_key(rng)));
  // About half of all random keys fall in bucket 255, which holds 20, so many of the 400 are
  // turned away. The expected results must come from what the buckets kept, not from what was
  // offered.
  for (std::size_t b = 0; b < kNumBuckets; ++b) {
    for (const auto& entry : table.bucket(b).entries()) kept.push_back(entry.router_id);
  }
  ASSERT_EQ(kept.size(), table.num_routers());
  for (int round = 0; round < 40; ++round) {
    DhtKey target{random_key(rng)};
    // One round aims at the local router's own key, where the distance is zero and the walk has no
    // set bits to start from.
    if (round == 0) target.bytes = local.to_bytes();
    // Zero must give an empty list, and 1000 exceeds the 400 routers offered, so it must give all
    // that were kept, in order.
    for (std::size_t n : {0u, 1u, 3u, 5u, 10u, 25u, 1000u}) {
      EXPECT_EQ(table.closest(target, n), brute_force(kept, target, n)) << "round " << round << " n " << n;
    }
    // `kept` is in bucket order, so these 50 are the routers in the lowest buckets. The table must
    // hold at least 50 for the iterator arithmetic to be valid.
    const std::set<RouterId> ignore(kept.begin(), kept.begin() + 50);
    std::vector<RouterId> rest;
    for (const auto& id : kept) {
      if (!ignore.contains(id)) rest.push_back(id);
    }
    // An ignored router must not use up one of the seven places: the answer is the seven closest
    // of the rest.
    EXPECT_EQ(table.closest_with_ignore(target, 7, [&](const RouterId& id) { return ignore.contains(id); }),
              brute_force(rest, target, 7));
  }
  const std::set<RouterId> all(kept.begin(), kept.end());
  EXPECT_TRUE(table.closest_with_ignore(DhtKey{random_key(rng)}, 5, [&](const RouterId& id) {
                     return all.contains(id);
                   }).empty());
  EXPECT_TRUE(RoutingTable(local).closest(DhtKey{random_key(rng)}, 5).empty());
}

// Keys that all land in bucket 255 of a table whose local key is all zeros.
RouterId far_router(std::uint8_t n) {
  KeyBytes key{};
  // The top bit of byte 0 is bit 255 of the distance to an all-zero key. Byte 31 only tells the
  // routers apart.
  key[0] = 0x80;
  key[31] = n;
  return id_of(key);
}

TEST(KBucket, FullBucketEvictsOnlyTheEarliestLowestNegativeScore) {
  korvalen_base::log::CaptureLogs logs;
  RoutingTable table(id_of(KeyBytes{}));
  for (std::uint8_t i = 1; i <= 20; ++i) table.add_router(far_router(i));
  // The bucket is full and each score is still 0, so there is nobody to evict and the newcomer is
  // refused.
  table.add_router(far_router(21));
  EXPECT_TRUE(logs.contains("failed to add floodfill to routing table"));
  EXPECT_EQ(table.bucket(255).size(), 20u);
  EXPECT_FALSE(table.score(far_router(21)));

  table.adjust_score(far_router(3), 5);
  table.add_router(far_router(3));  // present: keeps its score
  EXPECT_EQ(table.score(far_router(3)), 5);

  // Router 7 is lowered before router 4 to show that a tie in score is settled by place in the
  // bucket, not by which score fell first.
  table.adjust_score(far_router(7), -5);
  table.adjust_score(far_router(4), -5);
  table.add_router(far_router(22));
  // Router i sits at index i - 1, so index 3 was router 4's. The newcomer takes over that slot and
  // starts at score 0.
  const auto& entries = table.bucket(255).entries();
  EXPECT_EQ(entries[3].router_id, far_router(22));  // router 4 came earlier than router 7
  EXPECT_EQ(entries[3].score, 0);
  EXPECT_EQ(table.score(far_router(7)), -5);
  auto eviction = logs.find("evicting floodfill");
  ASSERT_TRUE(eviction);
  EXPECT_EQ(eviction->field("score"), "-5");
  EXPECT_EQ(eviction->field("old_floodfill"), far_router(4).to_string());

  table.adjust_score(far_router(99), 1);
  EXPECT_TRUE(logs.contains("cannot adjust score, router doesn't exist in the k-bucket"));

  // The adjustment of router 99 left the same message in the capture, so without this the
  // EXPECT_FALSE below would fail.
  logs.clear();
  table.add_router(id_of(KeyBytes{}));
  EXPECT_TRUE(logs.contains("tried to add local router to routing table"));
  table.adjust_score(id_of(KeyBytes{}), -5);
  EXPECT_FALSE(logs.contains("cannot adjust score, router doesn't exist in the k-bucket"));
  EXPECT_EQ(table.num_routers(), 20u);
}

TEST(RoutingKey, DateTextFollowsTheGregorianCalendarAndRotatesAtMidnight) {
  // The year 2000 has a 29 February and 2100 does not: 4107456000 is 28 February and one day
  // later, 4107542400, is 1 March. The -1 needs rounding down, since division toward zero would
  // put it on 1 January 1970.
  const std::vector<std::pair<std::int64_t, const char*>> dates = {
      {0, "19700101"},          {951782400, "20000229"},  {951868800, "20000301"}, {1709251200, "20240301"},
      {1709251199, "20240229"}, {4107542400, "21000301"}, {4107456000, "21000228"}, {-1, "19691231"},
  };
  for (const auto& [seconds, text] : dates) EXPECT_EQ(format_date(seconds), text) << seconds;

  const KeyBytes key{1, 2, 3};
  const auto before = routing_key_at(key, 1709251199);
  const auto after = routing_key_at(key, 1709251200);
  EXPECT_NE(before, after);
  // The hash input is the key bytes followed by the eight ASCII digits of the date, with no
  // terminating zero.
  std::vector<std::uint8_t> input(key.begin(), key.end());
  for (char c : std::string("20240229")) input.push_back(static_cast<std::uint8_t>(c));
  const auto expected = crypto::sha256(input);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), before.bytes.begin()));
}

TEST(Selection, ClosestInSetsAgreeWithBruteForce) {
  std::mt19937_64 rng(11);
  RouterSet set;
  for (int i = 0; i < 30; ++i) set.insert(id_of(random_key(rng)));
  const KeyBytes key = random_key(rng);
  const auto target = routing_key_at(key, ClockOnly::seconds);
  const std::vector<RouterId> members(set.begin(), set.end());
  EXPECT_EQ(closest_in_set<ClockOnly>(key, set), brute_force(members, target, 1).front());
  auto five = brute_force(members, target, 5);
  // The result is a set, so this checks which five were chosen and not their order.
  EXPECT_EQ(closest_n_in_set<ClockOnly>(key, set, 5), RouterSet(five.begin(), five.end()));
  EXPECT_EQ(closest_n_in_set<ClockOnly>(key, set, 100), set);
  EXPECT_FALSE(closest_in_set<ClockOnly>(key, RouterSet{}));
  EXPECT_TRUE(closest_n_in_set<ClockOnly>(key, RouterSet{}, 3).empty());
}

}  // namespace
}  // namespace korvalen_core::netdb
