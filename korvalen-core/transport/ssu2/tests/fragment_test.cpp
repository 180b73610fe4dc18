// Reassembly of fragmented messages and the duplicate filter, through their public operations.

#include <gtest/gtest.h>
#include <random>
#include <set>

#include <string>
#include <vector>

#include "korvalen-core/transport/ssu2/session/active/duplicate.hpp"
#include "korvalen-core/transport/ssu2/session/active/fragment.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

using namespace std::chrono_literals;
using Duration = korvalen_base::task::Duration;

constexpr std::uint32_t kId = 0x11223344;
constexpr std::uint32_t kExpiration = 1'700'000'000;

// Fragment `n` of a test message: a few bytes that tell the fragments apart.
std::vector<std::uint8_t> part(int n, std::size_t len = 3) { return std::vector<std::uint8_t>(len, static_cast<std::uint8_t>(0xa0 + n)); }

// One arrival: fragment number (-1 = the FirstFragment) and the last flag.
struct Arrival {
  int num;
  bool last = false;
};

std::optional<i2np::Message> feed(FragmentHandler& handler, Arrival a, Duration now = 0s) {
  if (a.num < 0) return handler.first_fragment(i2np::MessageType::Data, kId, kExpiration, part(0), now);
  return handler.follow_on_fragment(kId, static_cast<std::uint8_t>(a.num), a.last, part(a.num), now);
}

TEST(FragmentHandler, CompletesOnlyWithExactlyTheNumbersUpToTheMarkedLast) {
  struct Case {
    std::string name;
    std::vector<Arrival> arrivals;
    int completes_at;  // index of the arrival that completes the message, -1 for never
    std::size_t fragments = 3;
  };
  const std::vector<Case> cases = {
      {"in order", {{-1}, {1}, {2, true}}, 2},
      {"last first", {{2, true}, {1}, {-1}}, 2},
      {"duplicated follow-on", {{-1}, {1}, {1}, {2, true}}, 3},
      {"shortest fragmented message", {{1, true}, {-1}}, 1, 2},
      {"first fragment alone", {{-1}}, -1},
      {"last missing", {{-1}, {1}}, -1},
      {"middle missing", {{-1}, {2, true}}, -1},
      {"follow-on numbered 0 drops the entry", {{-1}, {1}, {0}, {2, true}}, -1},
      {"follow-on above the marked last", {{-1}, {2, true}, {3}, {1}}, -1},
      {"unmarked follow-on at the marked last", {{2, true}, {2}, {-1}, {1}}, -1},
      {"second, different last", {{-1}, {2, true}, {3, true}, {1}, {2}}, -1},
      {"last below a stored number", {{-1}, {3}, {2, true}, {1}}, -1},
      {"stray number counted as if it were missing one", {{-1}, {5}, {2, true}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentHandler handler;
    int completed_at = -1;
    std::optional<i2np::Message> message;
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      if (auto done = feed(handler, c.arrivals[i])) {
        EXPECT_EQ(completed_at, -1) << "completed twice";
        completed_at = static_cast<int>(i);
        message = std::move(done);
      }
    }
    EXPECT_EQ(completed_at, c.completes_at);
    if (!message) continue;
    std::vector<std::uint8_t> expected;
    for (std::size_t n = 0; n < c.fragments; ++n) {
      auto bytes = part(static_cast<int>(n));
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(message->payload, expected);
    EXPECT_EQ(message->message_id, kId);
    EXPECT_EQ(message->message_type, i2np::MessageType::Data);
    EXPECT_EQ(message->expiration, std::chrono::seconds(kExpiration));
  }
}

TEST(FragmentHandler, LateFragmentOfACompletedMessageStartsAnEntryThatTheSweepRemoves) {
  FragmentHandler handler;
  ASSERT_FALSE(feed(handler, {-1}, 0s));
  ASSERT_TRUE(feed(handler, {1, true}, 1s));
  EXPECT_EQ(handler.len(), 0u);
  EXPECT_EQ(handler.total_bytes(), 0u);
  EXPECT_FALSE(feed(handler, {1, true}, 10s));
  EXPECT_EQ(handler.len(), 1u);
  EXPECT_EQ(handler.expire(39s), 0u);
  EXPECT_EQ(handler.expire(40s), 1u);
  EXPECT_EQ(handler.len(), 0u);
  EXPECT_EQ(handler.total_bytes(), 0u);
}

TEST(FragmentHandler, StaysWithinItsLimitsAndDropsTheOldestFirst) {
  FragmentHandler handler;
  const FragmentLimits limits;
  // Ten thousand partial messages.
  for (std::uint32_t id = 0; id < 10'000; ++id) {
    handler.first_fragment(i2np::MessageType::Data, id, kExpiration, part(0, 1000), Duration(id));
    ASSERT_LE(handler.len(), limits.max_partial_messages);
    ASSERT_LE(handler.total_bytes(), limits.max_total_bytes);
  }
  EXPECT_EQ(handler.stats().evicted, 10'000 - limits.max_partial_messages);
  // The newest survived, the oldest went.
  EXPECT_TRUE(handler.follow_on_fragment(9'999, 1, true, part(1), 0s));
  EXPECT_FALSE(handler.follow_on_fragment(0, 1, true, part(1), 0s));

  // Large fragments: the byte limit holds before the count limit does.
  FragmentHandler big;
  for (std::uint32_t id = 0; id < 40; ++id) {
    for (std::uint8_t n = 1; n <= 60; ++n) big.follow_on_fragment(id, n, false, part(n, 1000), 0s);
    ASSERT_LE(big.total_bytes(), limits.max_total_bytes);
  }
  EXPECT_GT(big.stats().evicted, 0u);
  EXPECT_EQ(big.len(), limits.max_total_bytes / 60'000);
}

TEST(FragmentHandler, MessageLongerThanTheLargestPayloadIsRefused) {
  FragmentHandler handler;
  // 70 KiB in 1,200-byte fragments.
  const std::size_t total = 70 * 1024;
  const std::size_t count = (total + 1199) / 1200;
  std::optional<i2np::Message> done = handler.first_fragment(i2np::MessageType::Data, kId, kExpiration, part(0, 1200), 0s);
  for (std::size_t n = 1; n < count; ++n) {
    const std::size_t len = n + 1 == count ? total - n * 1200 : 1200;
    auto r = handler.follow_on_fragment(kId, static_cast<std::uint8_t>(n), n + 1 == count, part(1, len), 0s);
    if (r) done = std::move(r);
    ASSERT_LE(handler.total_bytes(), FragmentLimits{}.max_message_len);
  }
  EXPECT_FALSE(done);
  EXPECT_GE(handler.stats().refused, 1u);

  // The largest payload itself still goes through.
  FragmentHandler exact;
  const std::size_t max = FragmentLimits{}.max_message_len;
  std::optional<i2np::Message> whole;
  std::size_t offset = 0;
  for (std::uint8_t n = 0; offset < max; ++n) {
    const std::size_t len = std::min<std::size_t>(1200, max - offset);
    offset += len;
    whole = n == 0 ? exact.first_fragment(i2np::MessageType::Data, kId, kExpiration, part(0, len), 0s)
                   : exact.follow_on_fragment(kId, n, offset == max, part(1, len), 0s);
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->payload.size(), max);
}

// A deterministic source, so the test does not depend on the system's.
void counting_fill(std::span<std::uint8_t> out) {
  static std::uint8_t next = 0;
  for (auto& b : out) b = next++;
}

TEST(DuplicateFilter, HoldsAnIdForOneToTwoRotationsAndBoundsEachGeneration) {
  DuplicateFilter filter(counting_fill, 4);
  EXPECT_TRUE(filter.insert(7));
  EXPECT_FALSE(filter.insert(7));
  filter.rotate();
  EXPECT_FALSE(filter.insert(7));
  EXPECT_TRUE(filter.contains(7));
  filter.rotate();
  EXPECT_FALSE(filter.contains(7));
  EXPECT_TRUE(filter.insert(7));

  // A full generation rotates early; the memory stays within two generations.
  DuplicateFilter bounded(counting_fill, 4);
  for (std::uint32_t id = 100; id < 105; ++id) EXPECT_TRUE(bounded.insert(id));
  EXPECT_EQ(bounded.early_rotations(), 1u);
  for (std::uint32_t id = 100; id < 105; ++id) EXPECT_TRUE(bounded.contains(id));
  for (std::uint32_t id = 0; id < 10'000; ++id) {
    bounded.insert(id * 7919u);
    ASSERT_LE(bounded.len(), 8u);
  }
  EXPECT_FALSE(bounded.contains(100));
}

// Against a model of two plain sets: random inserts, lookups and rotations over a small range of
// ids (so that many repeat, id 0 among them) and over the whole range (so that tables grow and
// probe runs wrap), with generations small enough to fill up.
TEST(DuplicateFilter, AgreesWithTwoSetsUnderRandomInsertsLookupsAndRotations) {
  struct Case {
    std::uint32_t id_range;
    std::size_t capacity;
  };
  for (const auto& [id_range, capacity] : {Case{64, 8}, Case{5'000, 1'000}, Case{0xffffffffu, 300}}) {
    DuplicateFilter filter(counting_fill, capacity);
    std::set<std::uint32_t> current, previous;
    std::mt19937 rng(id_range);
    std::uniform_int_distribution<std::uint32_t> ids(0, id_range);
    for (int step = 0; step < 60'000; ++step) {
      const std::uint32_t id = ids(rng);
      const bool held = current.contains(id) || previous.contains(id);
      switch (rng() % 16) {
        case 0:
          if (rng() % 64 == 0) {
            filter.rotate();
            previous = std::exchange(current, {});
          }
          break;
        case 1:
        case 2:
          ASSERT_EQ(filter.contains(id), held) << id;
          break;
        default:
          ASSERT_EQ(filter.insert(id), !held) << id;
          if (held) break;
          if (current.size() >= capacity) previous = std::exchange(current, {});
          current.insert(id);
      }
      ASSERT_EQ(filter.len(), current.size() + previous.size());
    }
    // Both tables stay at most half full, and within twice the room the ids need.
    EXPECT_LE(filter.slots(), 2 * 4 * capacity + 64);
  }
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
