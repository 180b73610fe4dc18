/*
 * Runs TagSet objects against each other, two sets built from the same root and key standing in
 * for the two ends of one direction. The usual path is next_entry to use up an index, next_key to
 * ask whether a block is due, then handle_next_key on the peer and again on the sender with the
 * reply. An entry has to be drawn before next_key can yield a block, because the index just handed
 * out is what reaches the start. Keys come from test_fill, whose generator is shared by the whole
 * process, so key bytes depend on which tests ran before; the checks compare relations rather than
 * fixed key values.
 */
#include "korvalen-core/destination/session/tag_set.hpp"

#include <gtest/gtest.h>

#include <set>

#include "korvalen-core/destination/session/tests/test_random.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::destination::session {
namespace {

using i2np::garlic::ForwardKey;
using i2np::garlic::ReverseKey;
using testing::test_fill;

// Fills the array with consecutive values from the seed, wrapping modulo 256: seed 1 gives 1 to 32
// and seed 2 gives 2 to 33, so different seeds differ in every position.
std::array<std::uint8_t, 32> bytes_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}

// The root and key are the same on every call, so two sets made here mirror each other as long as
// both draw the same number of entries. `start` is the index whose use first makes next_key return
// a block.
TagSet make(std::uint16_t start = kDefaultNextKeyStart) {
  const auto root = bytes_of(1);
  const auto key = bytes_of(2);
  return TagSet(root, key, start);
}

void expect_same_entry(const TagSetEntry& a, const TagSetEntry& b) {
  EXPECT_EQ(a.tag, b.tag);
  EXPECT_TRUE(a.key == b.key);
  EXPECT_EQ(a.tag_index, b.tag_index);
  EXPECT_EQ(a.tag_set_id, b.tag_set_id);
}

TEST(TagSet, HandsOutEveryIndexOnceThenStaysExhausted) {
  TagSet sender = make();
  TagSet receiver = make();
  std::set<std::uint64_t> tags;
  // Indices 0 to 65534 are usable; 65535 is where the counter stops and no entry carries it.
  for (std::uint32_t i = 0; i < 65535; ++i) {
    auto entry = sender.next_entry();
    ASSERT_TRUE(entry.has_value()) << i;
    EXPECT_EQ(entry->tag_index, i);
    EXPECT_EQ(entry->tag_set_id, 0);
    auto mirrored = receiver.next_entry();
    // The receiver draws on every turn to keep its chain aligned, while only the first 64 and the
    // last 34 entries are compared.
    if (i < 64 || i > 65500) expect_same_entry(*entry, *mirrored);
    tags.insert(entry->tag);
  }
  // The set drops duplicates, so a full count proves that no tag came up twice.
  EXPECT_EQ(tags.size(), 65535u);
  EXPECT_FALSE(sender.next_entry().has_value());
  // The second call checks that exhaustion lasts: the index stays at 0xffff instead of wrapping to
  // 0 and reusing tags.
  EXPECT_FALSE(sender.next_entry().has_value());
  EXPECT_EQ(sender.next_index(), 0xffff);
}

TEST(TagSet, DifferentKeysGiveDifferentChains) {
  const auto root = bytes_of(1);
  const auto other = bytes_of(3);
  TagSet a(root, bytes_of(2));
  TagSet b(root, other);
  TagSet c(other, bytes_of(2));
  // Set b differs from a only in the key and c only in the root, so each input is shown to affect
  // the tags by itself.
  const auto ea = *a.next_entry();
  EXPECT_NE(ea.tag, b.next_entry()->tag);
  EXPECT_NE(ea.tag, c.next_entry()->tag);
  // Tag and key come from different chains.
  EXPECT_NE(0, std::memcmp(ea.key.data(), ea.tag_bytes().data(), 8));
}

TEST(TagSet, NextKeyStartsWithTheMessageThatUsesTheStartIndex) {
  TagSet sender = make();
  // These turns use indices 0 to 19999, all below the default start, so no block may appear yet.
  for (int i = 0; i < 20000; ++i) {
    sender.next_entry();
    auto block = sender.next_key(test_fill);
    ASSERT_TRUE(block.ok());
    ASSERT_FALSE(block->has_value()) << i;
  }
  EXPECT_EQ(sender.next_entry()->tag_index, 20000);
  auto first = sender.next_key(test_fill);
  ASSERT_TRUE(first.ok() && first->has_value());
  const auto& forward = std::get<ForwardKey>(**first);
  EXPECT_EQ(forward.key_id, 0);
  EXPECT_TRUE(forward.public_key.has_value());
  EXPECT_TRUE(forward.reverse_requested);
  EXPECT_EQ(sender.key_state().kind, KeyStateKind::AwaitingReverseKey);
  // Moving on by one more message must not create a new key pair: while the reply is outstanding,
  // next_key returns the same block, public key included.
  sender.next_entry();
  auto again = sender.next_key(test_fill);
  EXPECT_EQ(**again, **first);
}

// Drives one direction through four DH ratchets: sender's send tag set against the receiver's
// receive tag set, each message's entry compared, each block answered.
TEST(TagSet, HealthyExchangeRatchetsBothEndsInStep) {
  // With start 3, each tag set spends indices 0 to 3 before a block is due, which is why
  // next_index reads 4 after the loop.
  TagSet send = make(3);
  TagSet recv = make(3);
  struct Expected {
    std::uint16_t key_id;
    bool key_exists;
    bool reverse_requested;
    std::uint16_t reply_id;
    bool reply_key;
  };
  const Expected expected[] = {
      {0, true, true, 0, true},    // tag set 0 -> 1: both offer keys
      {1, true, false, 0, false},  // 1 (odd) -> 2: sender offers a new key, receiver confirms
      {1, false, true, 1, true},   // 2 (even) -> 3: sender asks the receiver for a new key
      {2, true, false, 1, false},  // 3 -> 4
      {2, false, true, 2, true},   // 4 -> 5
  };
  std::uint16_t expected_id = 0;
  for (const auto& step : expected) {
    std::optional<NextKeyKind> block;
    while (!block) {
      auto e = send.next_entry();
      ASSERT_TRUE(e.has_value());
      // The receiver draws once per message as well; skipping a draw would shift its chain and
      // make every later comparison fail.
      expect_same_entry(*e, *recv.next_entry());
      EXPECT_EQ(e->tag_set_id, expected_id);
      auto due = send.next_key(test_fill);
      ASSERT_TRUE(due.ok());
      block = *due;
    }
    EXPECT_EQ(send.next_index(), 4);
    const auto& forward = std::get<ForwardKey>(*block);
    EXPECT_EQ(forward.key_id, step.key_id);
    EXPECT_EQ(forward.public_key.has_value(), step.key_exists);
    EXPECT_EQ(forward.reverse_requested, step.reverse_requested);

    auto reply = recv.handle_next_key(*block, test_fill);
    ASSERT_TRUE(reply.ok() && reply->has_value());
    const auto& reverse = std::get<ReverseKey>(**reply);
    EXPECT_EQ(reverse.key_id, step.reply_id);
    EXPECT_EQ(reverse.public_key.has_value(), step.reply_key);
    // A repeat of the same block (it rides on every message until answered) changes nothing.
    auto repeat = recv.handle_next_key(*block, test_fill);
    ASSERT_TRUE(repeat.ok());
    EXPECT_FALSE(repeat->has_value());

    // The receiver has already moved to the new tag set when it produced the reply; the sender
    // follows only on handling it.
    auto done = send.handle_next_key(**reply, test_fill);
    ASSERT_TRUE(done.ok());
    EXPECT_FALSE(done->has_value());
    // A late copy of the reply is ignored too.
    EXPECT_TRUE(send.handle_next_key(**reply, test_fill).ok());

    const auto& state = send.key_state();
    EXPECT_EQ(state.kind, KeyStateKind::Active);
    // The tag set id follows from the two key ids. Over the five steps the pairs are 0+0, 1+0,
    // 1+1, 2+1 and 2+2, giving ids 1, 2, 3, 4 and 5.
    expected_id = static_cast<std::uint16_t>(state.send_key_id + state.recv_key_id + 1);
    EXPECT_EQ(send.tag_set_id(), expected_id);
    EXPECT_EQ(recv.tag_set_id(), expected_id);
    EXPECT_EQ(send.next_index(), 0);
  }
  EXPECT_EQ(expected_id, 5);
  // Matching ids alone would not show that both ends derived the same secret; equal entries from
  // the fresh chain do.
  expect_same_entry(*send.next_entry(), *recv.next_entry());
}

// A receiver that has answered its first offer, so it is Active in tag set 1 with key id 0 on both
// sides. The constructor uses EXPECT because the ASSERT macros return from the function and cannot
// be used in a constructor.
struct ActiveReceiver {
  TagSet recv = make(0);
  ActiveReceiver() {
    const auto key = crypto::EphemeralPrivateKey::random(test_fill).public_key();
    auto reply = recv.handle_next_key(ForwardKey{0, key, true}, test_fill);
    EXPECT_TRUE(reply.ok() && reply->has_value());
    EXPECT_EQ(recv.key_state().kind, KeyStateKind::Active);
  }
};

TEST(TagSet, ReceivedBlocksByStateAndKeyId) {
  const auto key = crypto::EphemeralPrivateKey::random(test_fill).public_key();
  struct Case {
    const char* name;
    NextKeyKind block;
    bool ok;
    std::optional<SessionError> error;
    bool replies;
    KeyStateKind after;
    std::uint16_t tag_set_id;
  };
  // The bound on key ids is 32767. With both ids at that bound, their sum plus one is 65535, the
  // most a 16-bit tag set id can hold. Accepting the new key 32767 beside id 0 gives 32768. Ids
  // above the bound poison the set but leave its tag set id at 1, whereas stale or contradictory
  // blocks succeed without a reply and change nothing.
  const Case cases[] = {
      {"new key at the largest id", ForwardKey{32767, key, false}, true, {}, true, KeyStateKind::Active, 32768},
      {"new key above the largest id", ForwardKey{32768, key, false}, false, SessionError::SessionTerminated, false,
       KeyStateKind::Poisoned, 1},
      {"key request above the largest id", ForwardKey{32768, std::nullopt, true}, false,
       SessionError::SessionTerminated, false, KeyStateKind::Poisoned, 1},
      {"key request at the largest id", ForwardKey{32767, std::nullopt, true}, true, {}, true, KeyStateKind::Active,
       32768},
      {"stale key id", ForwardKey{0, key, false}, true, {}, false, KeyStateKind::Active, 1},
      {"key and request together", ForwardKey{5, key, true}, true, {}, false, KeyStateKind::Active, 1},
      {"neither key nor request", ForwardKey{5, std::nullopt, false}, true, {}, false, KeyStateKind::Active, 1},
      {"reverse key on an active set", ReverseKey{0, key}, true, {}, false, KeyStateKind::Active, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own receiver, since a case may ratchet or poison the one it uses.
    ActiveReceiver r;
    korvalen_base::log::CaptureLogs logs;
    auto result = r.recv.handle_next_key(c.block, test_fill);
    ASSERT_EQ(result.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_TRUE(logs.contains("key id is too large"));
    } else {
      EXPECT_EQ(result->has_value(), c.replies);
    }
    EXPECT_EQ(r.recv.key_state().kind, c.after);
    EXPECT_EQ(r.recv.tag_set_id(), c.tag_set_id);
  }
}

TEST(TagSet, MismatchedBlocksPoisonAndLaterCallsFail) {
  TagSet send = make(0);
  send.next_entry();
  auto offer = send.next_key(test_fill);  // AwaitingReverseKey
  ASSERT_TRUE(offer.ok() && offer->has_value());
  // A block that does not fit the state.
  korvalen_base::log::CaptureLogs logs;
  // A set that has offered its key expects a ReverseKey, so a ForwardKey is an error here, not a
  // block to ignore.
  auto wrong = send.handle_next_key(ForwardKey{0, std::nullopt, true}, test_fill);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), SessionError::InvalidState);
  EXPECT_TRUE(logs.contains("invalid key state/next key kind combination"));
  EXPECT_EQ(send.key_state().kind, KeyStateKind::Poisoned);
  auto later = send.next_key(test_fill);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), SessionError::InvalidState);
  EXPECT_TRUE(logs.contains("invalid state for tag set when generating next key"));
  // Poisoning ends the key exchange only; tags from the current chain are still handed out.
  EXPECT_TRUE(send.next_entry().has_value());
}

// Blocks that a remote chooses go through the destination's line limits: one line per kind and
// interval, the next one carrying the count held back.
TEST(TagSet, RemoteCausedLinesGoThroughTheDestinationsLimits) {
  // The log reads this variable through the lambda, so adding to it moves the log's clock.
  korvalen_base::task::Duration now{};
  SessionLog log([&] { return now; });
  korvalen_base::log::CaptureLogs logs;
  constexpr std::string_view kLine = "invalid key state/next key kind combination";
  // Each call builds a new set because the first bad block poisons it. The log is shared, so the
  // limit counts across sets.
  const auto out_of_state = [&] {
    TagSet send = make(0);
    send.next_entry();
    ASSERT_TRUE(send.next_key(test_fill).ok());  // AwaitingReverseKey
    EXPECT_FALSE(send.handle_next_key(ForwardKey{0, std::nullopt, true}, test_fill, &log).ok());
  };
  // One of the five lines is written and four are held back; the sixth, after the interval,
  // reports those four.
  for (int i = 0; i < 5; ++i) out_of_state();
  EXPECT_EQ(logs.count(kLine), 1u);
  now += SessionLog::kInterval;
  out_of_state();
  ASSERT_EQ(logs.count(kLine), 2u);
  EXPECT_EQ(logs.events().back().field("suppressed"), "4");
  EXPECT_EQ(log.total_suppressed(), 4u);
}

TEST(TagSet, ReverseKeyWithKeyWhileAwaitingConfirmationPoisons) {
  // Bring a pair to tag set 1, then let the sender offer a new key (odd tag set).
  TagSet send = make(0);
  TagSet recv = make(0);
  send.next_entry();
  auto offer = *send.next_key(test_fill);
  auto reply = *recv.handle_next_key(*offer, test_fill);
  ASSERT_TRUE(send.handle_next_key(*reply, test_fill).ok());
  // The start of 0 still applies after the ratchet, so a single entry of tag set 1 makes the next
  // block due.
  send.next_entry();
  ASSERT_TRUE(send.next_key(test_fill).ok());
  ASSERT_EQ(send.key_state().kind, KeyStateKind::AwaitingReverseKeyConfirmation);
  const auto key = crypto::EphemeralPrivateKey::random(test_fill).public_key();
  // The sender offered its own key without requesting one, so the fitting reply is a bare
  // confirmation; a reply that carries a key does not match the state.
  auto result = send.handle_next_key(ReverseKey{0, key}, test_fill);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), SessionError::InvalidState);
  send.next_entry();
  EXPECT_FALSE(send.next_key(test_fill).ok());
}

// next_key compares the index with the start before it looks at the state. Indices 0 to 9
// therefore succeed with no block even though the set is poisoned, and index 10 brings out the
// failure.
TEST(TagSet, PoisonedSetStillGivesNoBlockBelowTheStart) {
  TagSet t = make(10);
  ASSERT_FALSE(t.handle_next_key(ReverseKey{0, std::nullopt}, test_fill).ok());
  for (int i = 0; i < 10; ++i) {
    t.next_entry();
    auto block = t.next_key(test_fill);
    ASSERT_TRUE(block.ok());
    EXPECT_FALSE(block->has_value());
  }
  t.next_entry();
  EXPECT_FALSE(t.next_key(test_fill).ok());
}

// Unlike a block that does not fit the state, a refused key leaves state and tag set id as they
// were. The receiver can then accept a good key under the same id 0, and the sender goes on
// waiting for its reply.
TEST(TagSet, LowOrderPeerKeyFailsTheBlockOnly) {
  const std::array<std::uint8_t, 32> zero{};
  const crypto::StaticPublicKey low_order(zero);
  TagSet recv = make(0);
  auto refused = recv.handle_next_key(ForwardKey{0, low_order, true}, test_fill);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), SessionError::InvalidKey);
  EXPECT_EQ(recv.key_state().kind, KeyStateKind::Uninitialized);
  EXPECT_EQ(recv.tag_set_id(), 0);
  const auto good = crypto::EphemeralPrivateKey::random(test_fill).public_key();
  auto accepted = recv.handle_next_key(ForwardKey{0, good, true}, test_fill);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(recv.tag_set_id(), 1);

  TagSet send = make(0);
  send.next_entry();
  ASSERT_TRUE(send.next_key(test_fill).ok());
  auto bad_reply = send.handle_next_key(ReverseKey{0, low_order}, test_fill);
  ASSERT_FALSE(bad_reply.ok());
  EXPECT_EQ(send.key_state().kind, KeyStateKind::AwaitingReverseKey);
}

}  // namespace
}  // namespace korvalen_core::destination::session
