// Two destinations on the simulated runtime exchange NewSession, NewSessionReply and
// ExistingSession messages through their garlic tag maps.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "korvalen-core/destination/session/tests/driver.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::destination::session {
namespace {

using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using Destination = testing::TestDestination<SimRuntime>;

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// A message without a data block records a failure and yields an empty vector, so callers can
// compare the result without checking an optional.
std::vector<std::uint8_t> data(const Destination::Received& received) {
  auto payload = testing::data_of(received.payload);
  EXPECT_TRUE(payload.has_value());
  return payload.value_or(std::vector<std::uint8_t>{});
}

// NS -> NSR -> first ES from the initiator -> ES from the responder.
void handshake(Destination& alice, Destination& bob) {
  auto ns = alice.send(bob, text("ns"));
  ASSERT_TRUE(ns.ok());
  auto at_bob = bob.receive(*ns);
  ASSERT_TRUE(at_bob.ok());
  EXPECT_EQ(at_bob->from, alice.id);
  EXPECT_EQ(data(*at_bob), text("ns"));
  auto nsr = bob.send(alice, text("nsr"));
  ASSERT_TRUE(nsr.ok());
  auto at_alice = alice.receive(*nsr);
  ASSERT_TRUE(at_alice.ok());
  EXPECT_EQ(data(*at_alice), text("nsr"));
  auto es = alice.send(bob, text("first es"));
  ASSERT_TRUE(es.ok());
  // The initiator's session becomes active by sending the first ES, the responder's only by
  // opening it, which is why the two maps are checked at different points.
  ASSERT_EQ(alice.active.count(bob.id), 1u);
  auto first = bob.receive(*es);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(data(*first), text("first es"));
  ASSERT_EQ(bob.active.count(alice.id), 1u);
  auto back = bob.send(alice, text("es back"));
  ASSERT_TRUE(back.ok());
  auto got = alice.receive(*back);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(data(*got), text("es back"));
}

TEST(RatchetE2e, HandshakeInBothRolesAndDestroyLeavesNothing) {
  Simulation world{11};
  Destination alice(1), bob(2);
  handshake(alice, bob);
  EXPECT_EQ(alice.active.at(bob.id).receive_window(), kReceiveWindow);
  EXPECT_EQ(bob.active.at(alice.id).receive_window(), kReceiveWindow);
  // Bob's receive tags are exactly the window; Alice still holds 15 late-reply tags.
  EXPECT_EQ(bob.tags.size(), kReceiveWindow);
  // One of the reply tags registered with the NewSession was spent by opening the NSR.
  EXPECT_EQ(alice.tags.size(), kReceiveWindow + kNsrTagsPerNewSession - 1);
  for (int i = 0; i < 50; ++i) {
    auto a = alice.send(bob, text("a" + std::to_string(i)));
    auto b = bob.send(alice, text("b" + std::to_string(i)));
    EXPECT_EQ(data(*bob.receive(*a)), text("a" + std::to_string(i)));
    EXPECT_EQ(data(*alice.receive(*b)), text("b" + std::to_string(i)));
  }
  // Each message arriving in order spends one tag and registers one further on, so 50 of them
  // leave the count where it was.
  EXPECT_EQ(bob.tags.size(), kReceiveWindow);

  // Destroying a session removes its window and Alice's late-reply tags.
  std::move(alice.active.at(bob.id)).destroy();
  // The destroyed sessions stay in the `active` maps, so the counts of 0 come from destroy()
  // itself and not from a map entry's destructor.
  std::move(bob.active.at(alice.id)).destroy();
  EXPECT_EQ(alice.tags.size(), 0u);
  EXPECT_EQ(bob.tags.size(), 0u);
}

TEST(RatchetE2e, SeededRunsRepeatByteForByte) {
  auto run = [](std::uint64_t seed) {
    Simulation world{seed};
    Destination alice(1), bob(2);
    std::vector<std::vector<std::uint8_t>> wire;
    wire.push_back(*alice.send(bob, text("ns")));
    EXPECT_TRUE(bob.receive(wire.back()).ok());
    wire.push_back(*bob.send(alice, text("nsr")));
    EXPECT_TRUE(alice.receive(wire.back()).ok());
    wire.push_back(*alice.send(bob, text("es")));
    return wire;
  };
  const auto first = run(31);
  EXPECT_EQ(first, run(31));
  // Ids and texts are the same in both runs, so different bytes show that the seed reaches the
  // wire and that the equality above is not merely constant output.
  EXPECT_NE(first[0], run(32)[0]);
}

TEST(RatchetE2e, ReplyToTheSecondOfTwoNewSessions) {
  Simulation world{12};
  Destination alice(1), bob(2);
  auto ns1 = alice.send(bob, text("one"));
  auto ns2 = alice.send(bob, text("two"));
  ASSERT_TRUE(ns1.ok() && ns2.ok());
  // Each NewSession registers reply tags of its own, and the second leaves those of the first in
  // place, so Bob may answer either one.
  EXPECT_EQ(alice.tags.size(), 2 * kNsrTagsPerNewSession);
  // Bob only sees the second one.
  ASSERT_TRUE(bob.receive(*ns2).ok());
  auto nsr = bob.send(alice, text("reply"));
  auto opened = alice.receive(*nsr);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(data(*opened), text("reply"));
  auto es = alice.send(bob, text("es"));
  EXPECT_EQ(data(*bob.receive(*es)), text("es"));
  ASSERT_EQ(bob.active.count(alice.id), 1u);
}

TEST(RatchetE2e, ExistingSessionToTheSecondOfThreeRepliesDropsTheOthersTags) {
  Simulation world{13};
  Destination alice(1), bob(2);
  auto ns = alice.send(bob, text("ns"));
  ASSERT_TRUE(bob.receive(*ns).ok());
  std::vector<std::vector<std::uint8_t>> replies;
  for (int i = 0; i < 3; ++i) replies.push_back(*bob.send(alice, text("nsr" + std::to_string(i))));
  // Bob cannot know which reply Alice will open, so each one registers a full receive window.
  EXPECT_EQ(bob.tags.size(), 3u * kReceiveWindow);
  // Only the second reply reaches Alice.
  auto opened = alice.receive(replies[1]);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(data(*opened), text("nsr1"));
  auto es = alice.send(bob, text("es"));
  EXPECT_EQ(data(*bob.receive(*es)), text("es"));
  // The ES settles on the second reply: the windows of the other two go, and the tag it spent is
  // replaced.
  EXPECT_EQ(bob.tags.size(), kReceiveWindow);
  EXPECT_EQ(bob.active.at(alice.id).receive_window(), kReceiveWindow);
  // A reply arriving after the first ES is still opened (and then spent).
  auto late = alice.receive(replies[0]);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(data(*late), text("nsr0"));
  EXPECT_FALSE(alice.receive(replies[0]).ok());
  EXPECT_TRUE(alice.active.at(bob.id).has_late_nsr_record());
  // prune_tag_sets() does the expiring, so it is called on both sides of the limit: the record is
  // still there at 179 s and gone at 180 s.
  world.run_for(std::chrono::seconds(179));
  alice.active.at(bob.id).prune_tag_sets();
  EXPECT_TRUE(alice.active.at(bob.id).has_late_nsr_record());
  world.run_for(std::chrono::seconds(1));
  alice.active.at(bob.id).prune_tag_sets();
  EXPECT_FALSE(alice.active.at(bob.id).has_late_nsr_record());
  // The 14 reply tags left after two opened replies are gone too.
  EXPECT_EQ(alice.tags.size(), kReceiveWindow);
  // This reply was not delivered before, so its refusal comes from the expired tag and not from a
  // replay.
  EXPECT_FALSE(alice.receive(replies[2]).ok());
}

// At the real start index: 65,000 ES each way, 5% lost, the rest reordered within 64, through
// tag sets 0 to 3 of each direction.
TEST(RatchetE2e, LongExchangeRatchetsThroughThreeTagSetsUnderLossAndReordering) {
  Simulation world{14};
  Destination alice(1), bob(2);
  handshake(alice, bob);
  std::mt19937_64 rng(99);
  struct InFlight {
    std::uint32_t seq;
    std::vector<std::uint8_t> body;
  };
  struct Direction {
    Destination* from;
    Destination* to;
    std::vector<InFlight> window;
    std::vector<bool> delivered;
    std::uint32_t lost = 0;
  };
  constexpr std::uint32_t kMessages = 65000;
  Direction directions[2] = {{&alice, &bob, {}, std::vector<bool>(kMessages), 0},
                             {&bob, &alice, {}, std::vector<bool>(kMessages), 0}};
  auto deliver_one = [&](Direction& d, std::size_t at) {
    // The item leaves the window before any check, so the final drain loop ends even if an ASSERT
    // fails. Such a failure only leaves the lambda; the send loop has to test HasFatalFailure() to
    // stop.
    auto item = std::move(d.window[at]);
    d.window.erase(d.window.begin() + static_cast<std::ptrdiff_t>(at));
    auto got = d.to->receive(item.body);
    ASSERT_TRUE(got.ok()) << "seq " << item.seq;
    auto payload = testing::data_of(got->payload);
    ASSERT_TRUE(payload.has_value());
    std::uint32_t seq = 0;
    std::memcpy(&seq, payload->data(), 4);
    ASSERT_EQ(seq, item.seq);
    ASSERT_FALSE(d.delivered[seq]);
    d.delivered[seq] = true;
  };
  for (std::uint32_t seq = 0; seq < kMessages; ++seq) {
    // Both directions send on every turn, as a ratchet needs traffic back: the answer to a NextKey
    // travels in the other direction's messages.
    for (auto& d : directions) {
      std::vector<std::uint8_t> payload(4 + seq % 32);
      std::memcpy(payload.data(), &seq, 4);
      auto body = d.from->send(*d.to, payload);
      ASSERT_TRUE(body.ok()) << seq;
      // A lost message has still used up a tag index at the sender, so it leaves a gap in the
      // receiver's window.
      if (rng() % 100 < 5) {
        ++d.lost;
        continue;
      }
      d.window.push_back({seq, std::move(*body)});
      // Once 64 messages wait, one picked at random is delivered, leaving 63. The pick ignores
      // age, so a message can be overtaken by more than 64 others.
      if (d.window.size() >= 64) deliver_one(d, rng() % d.window.size());
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Lost tags wait at most a window below the highest tag that arrived; a whole window
    // always lies beyond it.
    if (seq % 4096 == 0) {
      for (const auto* w : {&alice.active.at(bob.id), &bob.active.at(alice.id)}) {
        EXPECT_GE(w->receive_window(), kReceiveWindow);
        EXPECT_LE(w->receive_window(), 2 * kReceiveWindow + 1);
      }
    }
  }
  // Loss was decided at sending, so once the rest is drained every message that was not lost must
  // have arrived; the check of `delivered` in deliver_one rules out that one came twice.
  for (auto& d : directions) {
    while (!d.window.empty()) deliver_one(d, 0);
    EXPECT_EQ(std::count(d.delivered.begin(), d.delivered.end(), true), kMessages - d.lost);
  }
  for (auto* d : {&alice, &bob}) {
    const auto& session = d->active.begin()->second;
    // Ids start at 0, so 3 means three completed ratchets in each direction.
    EXPECT_EQ(session.send_tag_set().tag_set_id(), 3);
    EXPECT_EQ(session.receive_tag_set().tag_set_id(), 3);
    EXPECT_GE(session.receive_window(), kReceiveWindow);
    EXPECT_LE(session.receive_window(), 2 * kReceiveWindow + 1);
  }
  // After the prune only the current window is left; destroy leaves nothing.
  world.run_for(std::chrono::seconds(180));
  for (auto* d : {&alice, &bob}) {
    auto& session = d->active.begin()->second;
    session.prune_tag_sets();
    // Compared with receive_window() and not with kReceiveWindow, because tags of lost messages in
    // the current set can survive the prune.
    EXPECT_EQ(session.registered_tags(), session.receive_window());
    EXPECT_EQ(d->tags.size(), session.registered_tags());
    std::move(session).destroy();
    EXPECT_EQ(d->tags.size(), 0u);
  }
}

}  // namespace
}  // namespace korvalen_core::destination::session
