// Pending and established sessions against bad, replayed and out-of-order input, the NextKey
// exchange with lost messages, and the ends of a send direction.

#include <gtest/gtest.h>

#include "korvalen-core/destination/session/tests/driver.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::destination::session {
namespace {

using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using Destination = testing::TestDestination<SimRuntime>;
using i2np::garlic::ForwardKey;
using i2np::garlic::GarlicMessageBuilder;
using i2np::garlic::ReverseKey;

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

struct Established {
  Simulation world{21};
  Destination alice;
  Destination bob;
  explicit Established(std::uint16_t start = kDefaultNextKeyStart) : alice(1, start), bob(2, start) {
    auto ns = alice.send(bob, text("ns"));
    EXPECT_TRUE(bob.receive(*ns).ok());
    auto nsr = bob.send(alice, text("nsr"));
    EXPECT_TRUE(alice.receive(*nsr).ok());
    auto es = alice.send(bob, text("es"));
    EXPECT_TRUE(bob.receive(*es).ok());
  }
  RatchetSession<SimRuntime>& at_alice() { return alice.active.at(bob.id); }
  RatchetSession<SimRuntime>& at_bob() { return bob.active.at(alice.id); }
};

std::uint64_t tag_of(std::span<const std::uint8_t> body) { return *i2np::garlic::GarlicMessage::garlic_tag(body); }

TEST(RatchetSession, BadExistingSessionsChangeNothing) {
  Established s;
  auto genuine = *s.alice.send(s.bob, text("genuine"));
  const auto tag = tag_of(genuine);
  auto altered = genuine;
  altered[20] ^= 1;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    std::uint64_t tag;
    SessionError error;
    const char* log;
  };
  const Case cases[] = {
      {"altered ciphertext", altered, tag, SessionError::Chacha, nullptr},
      {"27 bytes", std::vector<std::uint8_t>(genuine.begin(), genuine.begin() + 27), tag, SessionError::Chacha, nullptr},
      {"unknown tag", genuine, tag ^ 1, SessionError::InvalidState, "`TagSetEntry` doesn't exist and failed to handle as NSR"},
  };
  auto& session = s.at_bob();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvalen_base::log::CaptureLogs logs;
    auto result = session.decrypt(c.tag, c.body);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    if (c.log) {
      auto event = logs.find(c.log);
      ASSERT_TRUE(event.has_value());
      EXPECT_EQ(event->field("error"), "UnknownTag");
    }
    EXPECT_TRUE(s.bob.tags.lookup(tag).has_value());
    EXPECT_EQ(session.receive_window(), kReceiveWindow);
  }
  ASSERT_TRUE(s.bob.receive(genuine).ok());
  EXPECT_FALSE(s.bob.tags.lookup(tag).has_value());
  // Replayed: the tag is spent.
  auto replay = session.decrypt(tag, genuine);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error(), SessionError::InvalidState);
  EXPECT_EQ(session.receive_window(), kReceiveWindow);
}

TEST(RatchetSession, WindowEdgeMovesWithEachAuthenticatedMessage) {
  Established s;
  // Bob's window after the first ES (index 0): indexes 1 to 4,096.
  std::vector<std::uint8_t> edge;
  for (int i = 1; i <= 4096; ++i) edge = *s.alice.send(s.bob, text("x"));
  auto beyond = *s.alice.send(s.bob, text("y"));  // index 4,097
  EXPECT_EQ(s.at_alice().send_tag_set().next_index(), 4098);
  ASSERT_FALSE(s.bob.receive(beyond).ok());
  ASSERT_TRUE(s.bob.receive(edge).ok());
  // The lost indexes 1 to 4,095 stay registered, and a whole window lies beyond the edge:
  // indexes 4,097 to 8,192.
  EXPECT_EQ(s.at_bob().receive_window(), 2 * kReceiveWindow - 1);
  // The edge message registered the next index; the refused one went unharmed.
  EXPECT_TRUE(s.bob.receive(beyond).ok());
}

TEST(PendingSession, ForgedRepliesAndExistingSessionsDoNotSpendTheHandshake) {
  Simulation world{22};
  Destination alice(1), bob(2);
  auto ns = alice.send(bob, text("ns"));
  ASSERT_TRUE(bob.receive(*ns).ok());
  auto nsr = *bob.send(alice, text("nsr"));
  // Someone on the path saw the tag and sends garbage under it first.
  auto forged = nsr;
  forged.back() ^= 0x80;
  auto refused = alice.receive(forged);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), SessionError::Chacha);
  EXPECT_EQ(alice.pending.at(bob.id).state_name(), "PendingSessionState::AwaitingNsr");
  ASSERT_TRUE(alice.receive(nsr).ok());
  EXPECT_EQ(alice.pending.at(bob.id).state_name(), "PendingSessionState::AwaitingEsTransmit");

  auto es = *alice.send(bob, text("es"));
  auto forged_es = es;
  forged_es[15] ^= 1;
  auto refused_es = bob.receive(forged_es);
  ASSERT_FALSE(refused_es.ok());
  EXPECT_EQ(refused_es.error(), SessionError::Chacha);
  EXPECT_EQ(bob.pending.at(alice.id).state_name(), "PendingSessionState::InboundActive");
  ASSERT_TRUE(bob.receive(es).ok());
  EXPECT_EQ(bob.active.count(alice.id), 1u);
  // The same ES again: its tag is spent.
  EXPECT_FALSE(bob.receive(es).ok());
}

// One-way traffic: a remote that never answers gets every payload as a NewSession, while only
// 16 are kept with their reply tags: the first and the newest, so a reply to the first one the
// remote got or to the newest opens. Replies to one NewSession stop at 16, as the initiator
// holds 16 reply tags for it.
TEST(PendingSession, OneWayNewSessionsFlowWhileTheFirstAndNewestAreKept) {
  struct Case {
    const char* name;
    bool bob_gets_all;  // else only the first NewSession reaches Bob, who answers it
  };
  for (const Case c : {Case{"Bob answers the newest", true}, Case{"Bob answers the first", false}}) {
    SCOPED_TRACE(c.name);
    Simulation world{23};
    Destination alice(1), bob(2);
    constexpr std::size_t kMessages = 3 * kMaxNewSessionsPerSession;
    for (std::size_t i = 0; i < kMessages; ++i) {
      auto ns = alice.send(bob, text("ns"));
      ASSERT_TRUE(ns.ok()) << "NewSession " << i;
      if (c.bob_gets_all || i == 0) {
        ASSERT_TRUE(bob.receive(*ns).ok()) << "NewSession " << i;
      }
    }
    EXPECT_EQ(alice.tags.size(), kMaxNewSessionsPerSession * kNsrTagsPerNewSession);
    EXPECT_EQ(alice.pending.at(bob.id).registered_tags(), kMaxNewSessionsPerSession * kNsrTagsPerNewSession);

    for (std::size_t i = 0; i < kMaxRepliesPerSession; ++i) {
      auto reply = bob.send(alice, text("nsr"));
      ASSERT_TRUE(reply.ok()) << "NewSessionReply " << i;
      ASSERT_TRUE(alice.receive(*reply).ok()) << "NewSessionReply " << i;
    }
    auto another = bob.send(alice, text("nsr"));
    ASSERT_FALSE(another.ok());
    EXPECT_EQ(another.error(), SessionError::InvalidState);
    EXPECT_EQ(bob.tags.size(), kMaxRepliesPerSession * kReceiveWindow);
    // The handshake still completes.
    ASSERT_TRUE(bob.receive(*alice.send(bob, text("es"))).ok());
    EXPECT_EQ(bob.active.count(alice.id), 1u);
    // Dropping the pending record takes its tags along.
    EXPECT_EQ(bob.tags.size(), kReceiveWindow);
  }
}

TEST(PendingSession, DroppingAPendingSessionRemovesItsTags) {
  Simulation world{24};
  Destination alice(1), bob(2);
  auto ns = alice.send(bob, text("ns"));
  ASSERT_TRUE(bob.receive(*ns).ok());
  ASSERT_TRUE(bob.send(alice, text("nsr")).ok());
  EXPECT_EQ(alice.tags.size(), kNsrTagsPerNewSession);
  EXPECT_EQ(bob.tags.size(), kReceiveWindow);
  alice.pending.clear();
  bob.pending.clear();
  EXPECT_EQ(alice.tags.size(), 0u);
  EXPECT_EQ(bob.tags.size(), 0u);
}

// With the start index lowered to 2, the first NextKey rides on Alice's third ES.
TEST(RatchetSession, ReverseKeyIsResentUntilTheRemoteUsesTheNewTagSet) {
  Established s(2);
  // Three messages of tag set 0 stay under way for a while.
  const auto held_back = *s.alice.send(s.bob, text("late"));
  const auto held_back_longer = *s.alice.send(s.bob, text("later"));
  const auto held_back_longest = *s.alice.send(s.bob, text("too late"));
  std::vector<std::uint8_t> forward;
  for (int i = 0; i < 2; ++i) forward = *s.alice.send(s.bob, text("a"));  // indexes 4, 5
  ASSERT_TRUE(s.bob.receive(forward).ok());
  EXPECT_EQ(s.at_bob().receive_tag_set().tag_set_id(), 1);
  const auto reverse = s.at_bob().pending_reverse_next_key();
  ASSERT_TRUE(reverse.has_value());
  EXPECT_TRUE(std::holds_alternative<ReverseKey>(*reverse));

  // Bob's first answer is lost; Alice's next message repeats the ForwardKey.
  (void)*s.bob.send(s.alice, text("lost"));
  auto repeat = *s.alice.send(s.bob, text("a"));
  ASSERT_TRUE(s.bob.receive(repeat).ok());
  EXPECT_TRUE(s.at_bob().pending_reverse_next_key().has_value());
  auto second = *s.bob.send(s.alice, text("b"));
  ASSERT_TRUE(s.alice.receive(second).ok());
  EXPECT_EQ(s.at_alice().send_tag_set().tag_set_id(), 1);
  // Alice now sends under tag set 1 (the ids of both ends agree); that ends the resending.
  auto confirming = *s.alice.send(s.bob, text("a"));
  ASSERT_TRUE(s.bob.receive(confirming).ok());
  EXPECT_FALSE(s.at_bob().pending_reverse_next_key().has_value());
  // Old tags of tag set 0 still open until the prune after 180 s.
  EXPECT_GT(s.at_bob().registered_tags(), kReceiveWindow);
  EXPECT_TRUE(s.bob.receive(held_back).ok());
  s.world.run_for(std::chrono::seconds(179));
  s.at_bob().prune_tag_sets();
  EXPECT_TRUE(s.bob.receive(held_back_longer).ok());
  s.world.run_for(std::chrono::seconds(1));
  s.at_bob().prune_tag_sets();
  EXPECT_EQ(s.at_bob().registered_tags(), kReceiveWindow);
  EXPECT_FALSE(s.bob.receive(held_back_longest).ok());
}

TEST(PendingSession, ConsumedRecordRefusesFurtherUseWithItsStateName) {
  Simulation world{25};
  Destination alice(1), bob(2);
  ASSERT_TRUE(bob.receive(*alice.send(bob, text("ns"))).ok());
  ASSERT_TRUE(alice.receive(*bob.send(alice, text("nsr"))).ok());
  auto record = std::move(alice.pending.at(bob.id));
  alice.pending.clear();
  auto first = record.encrypt({}, text("es"));
  ASSERT_TRUE(first.ok() && first->established.has_value());
  EXPECT_EQ(record.state_name(), "PendingSessionState::Poisoned");
  korvalen_base::log::CaptureLogs logs;
  auto again = record.encrypt({}, text("again"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), SessionError::InvalidState);
  auto event = logs.find("invalid session state");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->field("state"), "PendingSessionState::Poisoned");
  EXPECT_FALSE(record.decrypt(1, std::vector<std::uint8_t>(64)).ok());
  EXPECT_TRUE(logs.contains("session state has been poisoned"));
  // The established session took the tags over: Bob's first ES reaches it.
  alice.active.insert_or_assign(bob.id, std::move(*first->established));
  ASSERT_TRUE(bob.receive(testing::with_length(first->message)).ok());
  EXPECT_TRUE(alice.receive(*bob.send(alice, text("back"))).ok());
}

TEST(RatchetSession, SendDirectionEndsWithSessionTerminated) {
  {
    // The remote never answers the NextKey: the tag set runs out.
    Established s;
    auto& alice = s.at_alice();
    for (std::uint32_t i = 1; i < 65535; ++i) {
      auto m = alice.encrypt(GarlicMessageBuilder{}.with_ack_request());
      ASSERT_TRUE(m.ok()) << i;
    }
    korvalen_base::log::CaptureLogs logs;
    auto last = alice.encrypt(GarlicMessageBuilder{}.with_ack_request());
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error(), SessionError::SessionTerminated);
    EXPECT_TRUE(logs.contains("`TagSet` ran out of tags"));
  }
  {
    // A reverse key that does not fit poisons the send tag set.
    Established s(0);
    (void)*s.alice.send(s.bob, text("offer"));  // Alice awaits Bob's reverse key
    auto wrong = s.at_bob().encrypt(GarlicMessageBuilder{}.with_next_key(ReverseKey{0, std::nullopt}));
    auto refused = s.alice.receive(testing::with_length(wrong->message));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), SessionError::InvalidState);
    auto after = s.alice.send(s.bob, text("next"));
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error(), SessionError::SessionTerminated);
    // Receiving still works.
    EXPECT_TRUE(s.alice.receive(*s.bob.send(s.alice, text("still"))).ok());
  }
}

TEST(RatchetSession, LowOrderNextKeyFailsThatMessageOnly) {
  Established s(0);
  const std::array<std::uint8_t, 32> zero{};
  auto bad = s.at_alice().encrypt(
      GarlicMessageBuilder{}.with_next_key(ForwardKey{0, crypto::StaticPublicKey(zero), true}));
  // Alice's own send set also offered a key (start 0); Bob's receive set refuses the zero key.
  auto refused = s.bob.receive(testing::with_length(bad->message));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), SessionError::InvalidKey);
  EXPECT_EQ(s.at_bob().receive_tag_set().tag_set_id(), 0);
  // The genuine offer in the next message ratchets as usual.
  ASSERT_TRUE(s.bob.receive(*s.alice.send(s.bob, text("ok"))).ok());
  EXPECT_EQ(s.at_bob().receive_tag_set().tag_set_id(), 1);
}

// Bob ratchets his receive direction at Alice's NextKey, but sends nothing back, so Alice never
// hears his answer and goes on under the old tag set: far more messages than one window of
// tags all open, with the registered tags still bounded; once Alice has the answer and uses the
// new tag set, the old one expires as usual.
TEST(RatchetSession, RemoteWithoutOurAnswerKeepsSendingUnderTheOldTagSet) {
  Established s(2);
  const int messages = static_cast<int>(2 * kReceiveWindow + kRatchetTopUpTags);
  const std::size_t bound = 2 * kReceiveWindow + kRatchetTopUpTags + kNsrTagsPerNewSession;
  for (int i = 0; i < messages; ++i) {
    ASSERT_TRUE(s.bob.receive(*s.alice.send(s.bob, text("a"))).ok()) << i;
    if (i % 1000 == 0) s.world.run_for(std::chrono::seconds(100));  // slower than the old tags' expiry
    s.at_bob().prune_tag_sets();
  }
  EXPECT_EQ(s.at_bob().receive_tag_set().tag_set_id(), 1);
  EXPECT_EQ(s.at_alice().send_tag_set().tag_set_id(), 0);
  EXPECT_LE(s.at_bob().registered_tags(), bound);
  EXPECT_EQ(s.bob.tags.size(), s.at_bob().registered_tags());

  ASSERT_TRUE(s.alice.receive(*s.bob.send(s.alice, text("answer"))).ok());
  EXPECT_EQ(s.at_alice().send_tag_set().tag_set_id(), 1);
  ASSERT_TRUE(s.bob.receive(*s.alice.send(s.bob, text("new"))).ok());
  s.world.run_for(kOldTagLifetime);
  s.at_bob().prune_tag_sets();
  EXPECT_EQ(s.at_bob().registered_tags(), kReceiveWindow);
  EXPECT_EQ(s.bob.tags.size(), kReceiveWindow);
}

TEST(RatchetSession, RapidRatchetsKeepAtMostTwoOldTagSets) {
  Established s(0);
  for (int round = 0; round < 6; ++round) {
    ASSERT_TRUE(s.bob.receive(*s.alice.send(s.bob, text("a"))).ok()) << round;
    ASSERT_TRUE(s.alice.receive(*s.bob.send(s.alice, text("b"))).ok()) << round;
  }
  EXPECT_GE(s.at_bob().receive_tag_set().tag_set_id(), 5);
  // Alice also still holds the late-reply tags of her NewSession.
  const std::size_t bound =
      kReceiveWindow + kMaxOldTagSets * (kReceiveWindow + kRatchetTopUpTags) + kNsrTagsPerNewSession;
  for (auto* d : {&s.alice, &s.bob}) {
    const auto& session = d->active.begin()->second;
    EXPECT_LE(session.registered_tags(), bound);
    EXPECT_EQ(d->tags.size(), session.registered_tags());
    EXPECT_EQ(session.receive_window(), kReceiveWindow);
  }
}

TEST(RatchetSession, OneNextKeyBlockPerDirectionAndMessage) {
  Established s;
  const auto first = crypto::EphemeralPrivateKey::random(&SimRuntime::fill_random).public_key();
  const auto second = crypto::EphemeralPrivateKey::random(&SimRuntime::fill_random).public_key();
  auto message = s.at_alice().encrypt(
      GarlicMessageBuilder{}.with_next_key(ForwardKey{0, first, true}).with_next_key(ForwardKey{0, second, true}));
  korvalen_base::log::CaptureLogs logs;
  ASSERT_TRUE(s.bob.receive(testing::with_length(message->message)).ok());
  EXPECT_TRUE(logs.contains("ignored extra `NextKey` block"));
  const auto& receive = s.at_bob().receive_tag_set();
  EXPECT_EQ(receive.tag_set_id(), 1);
  EXPECT_EQ(receive.key_state().remote_key, first);
}

}  // namespace
}  // namespace korvalen_core::destination::session
