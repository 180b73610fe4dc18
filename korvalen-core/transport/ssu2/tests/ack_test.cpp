/*
 * Checks how registered packet numbers turn into an acknowledgement: the highest number, a count
 * of those received directly below it, then pairs of missing and received runs going downwards.
 * Each test feeds its own AckManager and compares the result with hand-worked values, except the
 * last, which decodes the pairs and compares them with the input. The cases centre on the limits:
 * runs over 255, the 512 kept numbers and the maximum number of pairs.
 */
#include "korvalen-core/transport/ssu2/session/active/ack.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/transport/ssu2/tests/test_bytes.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

// Both ends are included. The upper end must stay below the largest 32-bit value, or the counter
// would wrap and the loop never end.
std::vector<std::uint32_t> range_of(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t p = from; p <= to; ++p) out.push_back(p);
  return out;
}

// Keeps registration order, which matters where a low number has to arrive after the jump that
// pushed it out of the record.
std::vector<std::uint32_t> join(std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AckManagerInfo, Table) {
  using Ranges = std::optional<std::vector<AckRange>>;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> received;
    AckInfo expected;
  };
  // Pairs read as {missing, received}. For 1 2 3 10, the top is 10 with nothing directly below,
  // then 9 to 4 are six missing and 3 to 0 are four received, as packet 0 counts by default. After
  // a jump to 1000 the lowest kept number is 489, so 999 to 489 are 511 missing, split as 255 +
  // 255 + 1.
  const Case cases[] = {
      {"packet 1 of a new session counts packet 0", {1}, {1, 1, std::nullopt}},
      {"packet 0 only", {0}, {0, 0, std::nullopt}},
      {"1 2 3 then 10", {1, 2, 3, 10}, {10, 0, Ranges{{{6, 4}}}}},
      {"a late arrival fills its gap", {1, 2, 3, 10, 9}, {10, 1, Ranges{{{5, 4}}}}},
      {"0 1 2 5 6 9", {0, 1, 2, 5, 6, 9}, {9, 0, Ranges{{{2, 2}, {2, 3}}}}},
      {"published example 10 9 8 6 5 2 1 0", {10, 9, 8, 6, 5, 2, 1, 0}, {10, 2, Ranges{{{1, 2}, {2, 3}}}}},
      {"duplicates change nothing", {0, 1, 2, 5, 6, 9, 9, 5, 0}, {9, 0, Ranges{{{2, 2}, {2, 3}}}}},
      {"a received run over 255 goes on after a zero nack", range_of(0, 300), {300, 255, Ranges{{{0, 45}}}}},
      {"a missing run over 255 goes on after a zero ack", {0, 301}, {301, 0, Ranges{{{255, 0}, {45, 1}}}}},
      {"a jump forgets what falls out of the 512 kept", join(range_of(0, 10), {1000}),
       {1000, 0, Ranges{{{255, 0}, {255, 0}, {1, 0}}}}},
      {"a packet below the kept numbers is ignored", join(range_of(0, 10), {1000, 5}),
       {1000, 0, Ranges{{{255, 0}, {255, 0}, {1, 0}}}}},
      {"huge jump", {3, 4'000'000'000u}, {4'000'000'000u, 0, Ranges{{{255, 0}, {255, 0}, {1, 0}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AckManager acks;
    for (auto p : c.received) acks.register_pkt(p);
    EXPECT_EQ(acks.ack_info(), c.expected);
  }
}

// On the initiator's side packet 0 is the responder's first Data packet: missing until it comes,
// then a duplicate.
TEST(AckManagerInfo, PacketZeroOfTheResponderCountsOnlyOnceItArrives) {
  AckManager acks(/*zero_taken=*/false);
  acks.register_pkt(1);
  EXPECT_FALSE(acks.is_duplicate(0));
  // The pair {1, 0} reports packet 0 as missing with nothing received below it.
  EXPECT_EQ(acks.ack_info(), (AckInfo{1, 0, std::vector<AckRange>{{1, 0}}}));
  acks.register_pkt(0);
  EXPECT_TRUE(acks.is_duplicate(0));
  EXPECT_EQ(acks.ack_info(), (AckInfo{1, 1, std::nullopt}));
}

TEST(AckManagerInfo, NoRegistrationReportsZero) {
  AckManager acks;
  EXPECT_EQ(acks.ack_info(), (AckInfo{0, 0, std::nullopt}));
  // Such a packet still raises the top number: 2 is the highest, 1 is missing and 0 counts as
  // received, giving {1, 1}.
  acks.register_non_ack_eliciting_pkt(2);
  EXPECT_EQ(acks.ack_info(), (AckInfo{2, 0, std::vector<AckRange>{{1, 1}}}));
}

// Every even number up to 1022: the whole kept record alternates, which needs exactly 256
// pairs; a caller with less room gets the top of the record only.
TEST(AckManagerInfo, AlternatingRecordIsBounded) {
  AckManager acks;
  // With 1022 on top the record reaches down to 511. The even numbers 1020 to 512 give 255 pairs
  // of {1, 1}, and the missing 511 adds the last one.
  for (std::uint32_t p = 0; p <= 1022; p += 2) acks.register_pkt(p);
  const auto full = acks.ack_info();
  EXPECT_EQ(full.ack_through, 1022u);
  EXPECT_EQ(full.num_acks, 0);
  ASSERT_TRUE(full.ranges);
  ASSERT_EQ(full.ranges->size(), AckManager::kMaxRanges);
  for (std::size_t i = 0; i + 1 < full.ranges->size(); ++i) EXPECT_EQ((*full.ranges)[i], AckRange(1, 1));
  EXPECT_EQ(full.ranges->back(), AckRange(1, 0));  // 511 is missing, nothing kept below it

  const auto few = acks.ack_info(10);
  ASSERT_TRUE(few.ranges);
  EXPECT_EQ(few.ranges->size(), 10u);
  // Asking for more than the maximum does not raise it.
  EXPECT_EQ(acks.ack_info(1000).ranges->size(), AckManager::kMaxRanges);
}

// Reading the pairs back as the peer does recovers exactly the received set that is kept.
TEST(AckManagerInfo, PeerReadsBackTheReceivedSet) {
  // Runs and gaps of varied length, each gap at least one number. The last 512 numbers hold a run
  // of 244, 55 missing, 207 received, 2 missing and 4 received, so the bottom of the record cuts
  // through a run.
  std::vector<std::uint32_t> received;
  std::uint32_t p = 0;
  for (int i = 0; i < 40; ++i) {
    for (int k = 0; k < 1 + (i * 37) % 300; ++k) received.push_back(p++);
    p += 1 + static_cast<std::uint32_t>((i * 53) % 280);
  }
  AckManager acks;
  for (auto n : received) acks.register_pkt(n);
  const auto info = acks.ack_info();

  std::vector<std::uint32_t> decoded;
  // Signed and wider than a packet number, so stepping below 0 would not wrap.
  std::int64_t next = info.ack_through;
  // The top number is not part of num_acks, so it is taken separately first.
  decoded.push_back(static_cast<std::uint32_t>(next--));
  for (int i = 0; i < info.num_acks; ++i) decoded.push_back(static_cast<std::uint32_t>(next--));
  if (info.ranges) {
    for (const auto& [nack, ack] : *info.ranges) {
      next -= nack;
      for (int i = 0; i < ack; ++i) decoded.push_back(static_cast<std::uint32_t>(next--));
    }
  }
  // The record includes the top number itself, hence the minus one: 512 kept numbers reach 511
  // below it.
  const std::uint32_t lowest_kept = info.ack_through - (AckManager::kWindow - 1);
  std::vector<std::uint32_t> expected;
  // Decoding runs from high to low while received is ascending, so it is walked backwards to
  // match.
  for (auto it = received.rbegin(); it != received.rend(); ++it) {
    if (*it >= lowest_kept) expected.push_back(*it);
  }
  EXPECT_EQ(decoded, expected);
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
