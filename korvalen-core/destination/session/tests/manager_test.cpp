// Two or more session managers on the simulated runtime exchange garlic bodies through their
// whole life: handshakes, lease-set delivery and acknowledgement, explicit acks, expiry, and
// what strangers and replays must not achieve.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "korvalen-core/destination/session/tests/manager_fixture.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::destination::session {
namespace {

using namespace std::chrono_literals;
using korvalen_runtime::sim::Simulation;
using testing::bytes_of;
using testing::data_payloads;
using testing::Peer;
using testing::stores_in;
using korvalen_runtime::sim::SimRuntime;

// Comparing with a list of one also catches extra or missing payloads, not just a wrong text.
std::vector<std::vector<std::uint8_t>> only(std::string_view text) { return {bytes_of(text)}; }

// Also used directly as the current time in BadInputCreatesNothing, which holds because that test
// lets no virtual time pass.
constexpr std::uint64_t kWallStart = 1'800'000'000;

struct World {
  Simulation sim{42};
  // The clock is set before a Peer can be built on this simulation, because a Peer stamps its
  // first lease set with the current time while it is constructed.
  World() { sim.set_wall_clock_start(std::chrono::seconds(kWallStart)); }
};

// Delivers `body` to `to` and returns its data payloads.
std::vector<std::vector<std::uint8_t>> deliver(Peer& to, const std::vector<std::uint8_t>& body) {
  auto cloves = to.manager->decrypt(body);
  EXPECT_TRUE(cloves.ok()) << (cloves.ok() ? "" : debug(cloves.error()));
  // The failure is already recorded above; the empty list just lets the caller go on. A message
  // that opens but has no data, such as a bare Ack, gives the same empty list without failing.
  if (!cloves.ok()) return {};
  return data_payloads(*cloves);
}

// What comes out depends on the state of the sender's manager: a NewSession, a reply to one, or an
// existing-session message. The body starts with its four-byte length. A failed encrypt fails the
// test and gives an empty body.
std::vector<std::uint8_t> send(Peer& from, const Peer& to, std::string_view text) {
  auto body = from.manager->encrypt(to.id(), bytes_of(text));
  EXPECT_TRUE(body.ok()) << (body.ok() ? "" : debug(body.error()));
  return body.ok() ? *body : std::vector<std::uint8_t>{};
}

std::uint32_t length_field(const std::vector<std::uint8_t>& body) {
  // Big-endian, so 00 00 01 2c reads as 256 + 44 = 300. The body must hold at least four bytes.
  return std::uint32_t{body[0]} << 24 | std::uint32_t{body[1]} << 16 | std::uint32_t{body[2]} << 8 | body[3];
}

// NS from a, NSR from b, then ES both ways.
void establish(Peer& a, Peer& b) {
  // Only a is told of b. b takes a's key from the lease set inside the NewSession, which is why
  // one store is expected below. A failed ASSERT in here returns from this helper only, and the
  // calling test carries on.
  a.knows(b);
  auto ns = send(a, b, "ns");
  // The length counts the bytes after itself, not its own four.
  ASSERT_EQ(length_field(ns), ns.size() - 4);
  ASSERT_NE(a.manager->pending_session(b.id()), nullptr);
  EXPECT_EQ(a.manager->pending_session(b.id())->state_name(), "PendingSessionState::AwaitingNsr");
  auto cloves = b.manager->decrypt(ns);
  ASSERT_TRUE(cloves.ok());
  EXPECT_EQ(stores_in(*cloves), 1u);
  EXPECT_EQ(data_payloads(*cloves), only("ns"));
  // Each body has to be opened before the other side sends the next one, since that is what moves
  // the handshake forward. Active sessions and empty pending lists are checked only after both
  // directions have carried a message.
  EXPECT_EQ(deliver(a, send(b, a, "nsr")), only("nsr"));
  EXPECT_EQ(deliver(b, send(a, b, "es")), only("es"));
  EXPECT_EQ(deliver(a, send(b, a, "es back")), only("es back"));
  ASSERT_NE(a.manager->active_session(b.id()), nullptr);
  ASSERT_NE(b.manager->active_session(a.id()), nullptr);
  EXPECT_EQ(a.manager->pending_count(), 0u);
  EXPECT_EQ(b.manager->pending_count(), 0u);
}

TEST(SessionManagerLoopback, HandshakeThenExistingSessionsBothWaysUnderLossAndReorder) {
  World w;
  Peer a(w.sim), b(w.sim);
  establish(a, b);
  // A stream with every third message lost and pairs swapped: what arrives opens once.
  std::vector<std::vector<std::uint8_t>> in_flight;
  std::size_t delivered = 0;
  for (int i = 0; i < 60; ++i) {
    auto body = send(a, b, "m" + std::to_string(i));
    // Skipping i = 2, 5, 8 and so on loses 20 of the 60 messages. The body has already been
    // encrypted, so its tag is spent on the sender's side and b sees a gap.
    if (i % 3 == 2) continue;
    in_flight.push_back(std::move(body));
    if (in_flight.size() == 2) {
      // Walking backwards swaps each pair: m1 arrives before m0, then m4 before m3. Each body is
      // then offered a second time and must be refused.
      for (auto it = in_flight.rbegin(); it != in_flight.rend(); ++it) {
        EXPECT_EQ(deliver(b, *it).size(), 1u);
        ++delivered;
        EXPECT_FALSE(b.manager->decrypt(*it).ok()) << "a message opened twice";
      }
      in_flight.clear();
    }
    EXPECT_EQ(deliver(a, send(b, a, "r")).size(), 1u);
  }
  // The 40 messages that are kept make 20 full pairs, so none is left in flight when the loop
  // ends.
  EXPECT_EQ(delivered, 40u);
  EXPECT_EQ(b.manager->pending_count(), 0u);
}

// One-way traffic: every payload to a remote that never answers is a NewSession; when the remote
// answers at last, it answers the first it got, which the sender still holds.
TEST(SessionManagerLoopback, OneWayNewSessionsThenAnAnswerFormOneSession) {
  World w;
  Peer a(w.sim), b(w.sim);
  a.knows(b);
  // b opens each message but sends nothing back, so a cannot leave the handshake and has to start
  // afresh 40 times.
  for (int i = 0; i < 40; ++i) {
    const auto text = "one way " + std::to_string(i);
    ASSERT_EQ(deliver(b, send(a, b, text)), only(text)) << i;
  }
  EXPECT_EQ(deliver(a, send(b, a, "answer")), only("answer"));
  EXPECT_EQ(deliver(b, send(a, b, "es")), only("es"));
  EXPECT_EQ(deliver(a, send(b, a, "es back")), only("es back"));
  EXPECT_NE(a.manager->active_session(b.id()), nullptr);
  EXPECT_NE(b.manager->active_session(a.id()), nullptr);
  // Both counts are unsigned, so a sum of zero means that neither side has anything pending.
  EXPECT_EQ(a.manager->pending_count() + b.manager->pending_count(), 0u);
}

// A burst of NewSessions (streams opened at once) reaches the remote out of order: the one it
// got first, and answers, is still among those the sender keeps, and the session forms.
TEST(SessionManagerLoopback, BurstOfNewSessionsReorderedStillFormsOneSession) {
  for (const std::size_t first : {1u, 3u, 5u, 7u}) {
    SCOPED_TRACE(first);
    World w;
    Peer a(w.sim), b(w.sim);
    a.knows(b);
    std::vector<std::vector<std::uint8_t>> burst;
    // The whole burst is encrypted before b sees any of it, so a has 21 handshakes open at once.
    // With first = 7, b opens "syn 7", then 0 to 6 and 8 to 20, and its answer must still match
    // what a kept for number 7.
    for (int i = 0; i < 21; ++i) burst.push_back(send(a, b, "syn " + std::to_string(i)));
    ASSERT_EQ(deliver(b, burst[first]), only("syn " + std::to_string(first)));
    for (std::size_t i = 0; i < burst.size(); ++i) {
      if (i != first) {
        EXPECT_EQ(deliver(b, burst[i]).size(), 1u) << i;
      }
    }
    EXPECT_EQ(deliver(a, send(b, a, "syn ack")), only("syn ack"));
    EXPECT_EQ(deliver(b, send(a, b, "es")), only("es"));
    EXPECT_EQ(deliver(a, send(b, a, "es back")), only("es back"));
    EXPECT_NE(a.manager->active_session(b.id()), nullptr);
    EXPECT_NE(b.manager->active_session(a.id()), nullptr);
  }
}

TEST(SessionManagerLoopback, SimultaneousNewSessionsFormOneSession) {
  World w;
  Peer a(w.sim), b(w.sim);
  a.knows(b);
  b.knows(a);
  // Both bodies are made before either is delivered; otherwise the second would be a reply and the
  // two handshakes would not cross.
  auto from_a = send(a, b, "a first");
  auto from_b = send(b, a, "b first");
  EXPECT_EQ(deliver(a, from_b), only("b first"));
  EXPECT_EQ(deliver(b, from_a), only("a first"));
  // The tie is broken by comparing destination hashes, which both sides can do without another
  // message. The lower one keeps its own NewSession and waits for the reply; the higher one drops
  // its own and answers as the inbound side. Keys are random, so the test works out the roles
  // instead of fixing them.
  const bool a_lower = a.id().to_bytes() < b.id().to_bytes();
  Peer& lower = a_lower ? a : b;
  Peer& higher = a_lower ? b : a;
  ASSERT_NE(lower.manager->pending_session(higher.id()), nullptr);
  EXPECT_EQ(lower.manager->pending_session(higher.id())->state_name(), "PendingSessionState::AwaitingNsr");
  ASSERT_NE(higher.manager->pending_session(lower.id()), nullptr);
  EXPECT_EQ(higher.manager->pending_session(lower.id())->state_name(), "PendingSessionState::InboundActive");
  EXPECT_EQ(deliver(lower, send(higher, lower, "nsr")), only("nsr"));
  EXPECT_EQ(deliver(higher, send(lower, higher, "es")), only("es"));
  EXPECT_EQ(deliver(lower, send(higher, lower, "es back")), only("es back"));
  EXPECT_NE(a.manager->active_session(b.id()), nullptr);
  EXPECT_NE(b.manager->active_session(a.id()), nullptr);
  EXPECT_EQ(a.manager->pending_count() + b.manager->pending_count(), 0u);
}

TEST(SessionManagerLoopback, NewLeaseSetRidesUntilAckedAndIsStoredOnceWithoutTraffic) {
  World w;
  Peer a(w.sim), b(w.sim);
  establish(a, b);
  a.manager->set_local_lease_set(a.identity.lease_set(2));
  // Every message carries it with an AckRequest until B's Ack arrives.
  for (int i = 0; i < 3; ++i) {
    auto cloves = b.manager->decrypt(send(a, b, "with lease set"));
    ASSERT_TRUE(cloves.ok());
    EXPECT_EQ(stores_in(*cloves), 1u);
  }
  // Each delivery leaves one tag on the sender, to match a later Ack, and one pending ack on the
  // receiver.
  EXPECT_EQ(a.manager->active_session(b.id())->lease_set_tags.size(), 3u);
  EXPECT_EQ(b.manager->active_session(a.id())->pending_acks.size(), 3u);
  // B answers the three requests with one Ack at 1 s; A's 5-s store does not go: it waits for that Ack.
  w.sim.run_for(1500ms);
  auto acks = b.take_sent();
  ASSERT_EQ(acks.size(), 1u);
  // The Ack carries no data, hence the empty result. Opening it is what clears the lease set and
  // the tags checked next.
  EXPECT_TRUE(deliver(a, acks[0].message).empty());
  EXPECT_FALSE(a.manager->active_session(b.id())->lease_set.has_value());
  EXPECT_TRUE(a.manager->active_session(b.id())->lease_set_tags.empty());
  // Runs well past the 5 s mark to show that the acknowledged lease set leaves no store waiting to
  // go out.
  w.sim.run_for(10s);
  EXPECT_TRUE(a.take_sent().empty());
  auto plain = b.manager->decrypt(send(a, b, "plain"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(stores_in(*plain), 0u);

  // Without traffic the store goes out once, 5 s after the new lease set.
  a.manager->set_local_lease_set(a.identity.lease_set(3));
  // The two runs bracket the deadline: nothing after 4 s, exactly one store after 6 s.
  w.sim.run_for(4s);
  EXPECT_TRUE(a.take_sent().empty());
  w.sim.run_for(2s);
  auto stores = a.take_sent();
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].destination_id, b.id());
  auto cloves = b.manager->decrypt(stores[0].message);
  ASSERT_TRUE(cloves.ok());
  ASSERT_EQ(stores_in(*cloves), 1u);
  // b's Ack is held in its outbox for these 30 s, so a stays unacknowledged and must still not
  // send the store again. Only the delivery further down clears the lease set.
  w.sim.run_for(30s);
  EXPECT_TRUE(a.take_sent().empty());
  auto ack = b.take_sent();
  ASSERT_EQ(ack.size(), 1u);
  deliver(a, ack[0].message);
  EXPECT_FALSE(a.manager->active_session(b.id())->lease_set.has_value());
}

TEST(SessionManagerLoopback, AckOfAnOldDeliveryDoesNotCancelANewLeaseSet) {
  World w;
  Peer a(w.sim), b(w.sim);
  establish(a, b);
  a.manager->set_local_lease_set(a.identity.lease_set(2));
  ASSERT_TRUE(b.manager->decrypt(send(a, b, "old")).ok());
  // Replacing the lease set drops the tags of earlier deliveries, so the Ack for "old" finds
  // nothing to match and cannot clear the new one.
  a.manager->set_local_lease_set(a.identity.lease_set(3));
  EXPECT_TRUE(a.manager->active_session(b.id())->lease_set_tags.empty());
  w.sim.run_for(1500ms);  // B acks the old delivery
  auto acks = b.take_sent();
  ASSERT_EQ(acks.size(), 1u);
  deliver(a, acks[0].message);
  EXPECT_TRUE(a.manager->active_session(b.id())->lease_set.has_value()) << "new lease set cancelled by an old Ack";

  // Never-acknowledged deliveries keep only the newest pairs.
  for (int i = 0; i < 100; ++i) send(a, b, "unanswered");
  // The 100 bodies are thrown away, so no Ack can remove a tag and the list settles at its cap.
  EXPECT_EQ(a.manager->active_session(b.id())->lease_set_tags.size(), kMaxLeaseSetTags);
}

TEST(SessionManagerLoopback, NextKeyWithoutAcksGetsAMessageOfTheSessionsOwn) {
  World w;
  // A start of 4 instead of the default brings the key exchange within reach of a few messages:
  // the "es" from establish and the six below are enough.
  Peer a(w.sim, 4), b(w.sim, 4);
  establish(a, b);
  // A's send tag set passes its NextKey start: A's next messages carry a ForwardKey.
  for (int i = 0; i < 6; ++i) deliver(b, send(a, b, "x"));
  // b has nothing of its own to send to a, so its answer to the key has no message to ride on.
  // After the delay the manager sends one itself.
  w.sim.run_for(1500ms);
  auto sent = b.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  auto cloves = a.manager->decrypt(sent[0].message);
  ASSERT_TRUE(cloves.ok());
  // The message opens but holds no cloves: it serves the session alone, and there is nothing in it
  // to hand to a caller.
  EXPECT_TRUE(cloves->empty());
  // Nothing to send: no message.
  w.sim.run_for(5s);
  EXPECT_TRUE(b.take_sent().empty());
}

TEST(SessionManagerLoopback, MaintenancePurgesOldPendingAndIdleSessionsOnly) {
  {
    World w;
    Peer a(w.sim), b(w.sim);
    a.knows(b);
    w.sim.run_for(60s);
    send(a, b, "never answered");  // created at 60 s; maintenance at 360 s sees exactly 300 s
    EXPECT_EQ(a.manager->garlic_tags().size(), kNsrTagsPerNewSession);
    // The clock is now at 361 s. The run at 360 s saw an age of exactly 300 s, which is not yet
    // too old, so the pending session is still there.
    w.sim.run_for(301s);
    EXPECT_EQ(a.manager->pending_count(), 1u);
    // At 481 s a later maintenance run has seen an age above 300 s and removed the session along
    // with its reply tags.
    w.sim.run_for(120s);
    EXPECT_EQ(a.manager->pending_count(), 0u);
    EXPECT_EQ(a.manager->garlic_tags().size(), 0u) << "purged pending session kept its tags";
  }
  struct Case {
    std::chrono::seconds lease_set_sent;  // after the last received message at 20 s
    bool stays_at_720;
  };
  // Maintenance at 720 s finds that A last received 700 s ago in both cases. The cases differ in
  // when A last sent its lease set: at 320 s, 400 s earlier, which keeps the session, or at 220 s,
  // 500 s earlier, which does not.
  for (const Case c : {Case{300s, true}, Case{200s, false}}) {
    World w;
    Peer a(w.sim), b(w.sim);
    w.sim.run_for(20s);
    establish(a, b);  // A last received at 20 s
    w.sim.run_for(c.lease_set_sent);
    a.manager->set_local_lease_set(a.identity.lease_set(2));
    send(a, b, "carries the lease set");
    // Brings the clock to 721 s in either case, just past the maintenance run: 20 + 300 + 401 or
    // 20 + 200 + 501.
    w.sim.run_for(720s - 20s - c.lease_set_sent + 1s);
    EXPECT_EQ(a.manager->active_session(b.id()) != nullptr, c.stays_at_720) << c.lease_set_sent.count();
    if (!c.stays_at_720) {
      EXPECT_EQ(a.manager->garlic_tags().size(), 0u);
    }
    // An idle session is purged silently, unlike one that is removed by a call, as in the next
    // block.
    for (const auto& event : a.outbox) EXPECT_FALSE(std::holds_alternative<SessionTerminated>(event));
  }
  {
    World w;
    Peer a(w.sim), b(w.sim);
    establish(a, b);
    // Lets the pump run once and go to sleep, so that the removals below meet a task that is
    // already waiting.
    w.sim.run_for(1ms);
    a.manager->remove_session(b.id());
    // The second removal finds no session and must not queue a second event; exactly one is
    // expected below.
    a.manager->remove_session(b.id());
    w.sim.run_for(1ms);  // not woken: the event waits for the next poll
    EXPECT_TRUE(a.outbox.empty());
    a.manager->set_local_lease_set(a.identity.lease_set(2));  // wakes the task
    w.sim.run_for(1ms);
    ASSERT_EQ(a.outbox.size(), 1u);
    EXPECT_EQ(std::get<SessionTerminated>(a.outbox[0]).destination_id, b.id());
    EXPECT_EQ(a.manager->garlic_tags().size(), 0u);
  }
}

// A NewSession from `sender` built by hand: its date, lease set and static key chosen.
std::vector<std::uint8_t> crafted_new_session(const Peer& sender, const Peer& to, std::chrono::seconds clock_offset,
                                              std::span<const std::uint8_t> lease_set,
                                              const crypto::StaticPrivateKey& static_key, bool with_store = true) {
  // Sealing with a key context of its own leaves the sender's manager untouched, and lets
  // static_key differ from the key that the lease set names.
  RatchetKeyContext context(crypto::StaticPrivateKey(static_key.bytes()));
  // The offset shifts the date inside the message and not the simulation's clock: -6min gives a
  // message that is already old when it arrives.
  const auto now = SimRuntime::time_since_epoch() + clock_offset;
  const auto seconds = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const auto to_hash = to.id().to_bytes();
  // Only the branch without a store uses this, where the clove body is written by hand and needs
  // its length in front. That branch ignores lease_set.
  const std::vector<std::uint8_t> data{0, 0, 0, 1, 'x'};
  auto blocks = with_store ? build_new_session_payload(sender.id(), to.id(), lease_set, bytes_of("x"), now,
                                                       &SimRuntime::fill_random)
                           : Result<std::vector<std::uint8_t>, SessionError>(
                                 *i2np::garlic::GarlicMessageBuilder{}
                                      .with_date_time(seconds)
                                      .with_garlic_clove(i2np::MessageType::Data, primitives::MessageId(3), now + 8s,
                                                         i2np::garlic::DeliveryInstructions::destination(to_hash), data)
                                      .build());
  EXPECT_TRUE(blocks.ok());
  auto sealed = context.seal_new_session(to.id(), to.identity.encryption.public_key(), *blocks, &SimRuntime::fill_random);
  EXPECT_TRUE(sealed.ok());
  return testing::with_length(sealed->message);
}

TEST(SessionManagerLoopback, BadInputCreatesNothing) {
  World w;
  Peer a(w.sim), b(w.sim), c(w.sim);
  establish(a, b);
  // Once accepted, this leaves b with one pending session, for C, next to the active one with A.
  // Every case below must leave those two counts as they are.
  const auto genuine_ns = crafted_new_session(c, b, 0s, c.identity.lease_set(), c.identity.encryption);
  ASSERT_TRUE(b.manager->decrypt(genuine_ns).ok());
  ASSERT_NE(b.manager->pending_session(c.id()), nullptr);
  auto flipped = genuine_ns;
  // Index 35 is the last of the 32 bytes that follow the length. The bytes now differ from the
  // genuine message, yet b must still recognise it as one it has already taken.
  flipped[4 + 31] ^= 0x80;
  const auto stranger_key = crypto::StaticPrivateKey::random(&SimRuntime::fill_random);
  // C's lease set under a store key naming A.
  auto foreign_key_store = [&] {
    // The sealing key and the lease set both belong to C, so the store key is the only mismatch
    // here and the refusal must come from that.
    RatchetKeyContext context(crypto::StaticPrivateKey(c.identity.encryption.bytes()));
    const auto a_hash = a.id().to_bytes();
    auto store = i2np::database::DatabaseStoreBuilder(
                     a_hash, i2np::database::DatabaseStoreKind{
                                 i2np::database::DatabaseStoreKind::LeaseSet2{c.identity.lease_set()}})
                     .build();
    auto blocks = i2np::garlic::GarlicMessageBuilder{}
                      .with_date_time(static_cast<std::uint32_t>(kWallStart))
                      .with_garlic_clove(i2np::MessageType::DatabaseStore, primitives::MessageId(1),
                                         std::chrono::seconds(kWallStart + 8), i2np::garlic::DeliveryInstructions::local(),
                                         *store)
                      .build();
    return testing::with_length(
        context.seal_new_session(b.id(), b.identity.encryption.public_key(), *blocks, &SimRuntime::fill_random)->message);
  };
  // A genuine ES and a forgery under its live tag.
  const auto genuine_es = send(a, b, "genuine");
  // Changing only the last byte leaves the tag at the front valid, so the forgery gets as far as
  // decryption and fails there. The genuine message is held back until after the loop, to show
  // that a forgery does not use up its tag.
  auto forged_es = genuine_es;
  forged_es.back() ^= 1;

  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> body;
    SessionError error;
  };
  const Case cases[] = {
      {"replayed NS", genuine_ns, SessionError::Malformed},
      {"top bit flipped NS", flipped, SessionError::Malformed},
      {"stale NS", crafted_new_session(c, b, -6min, c.identity.lease_set(), c.identity.encryption),
       SessionError::Malformed},
      {"NS from the future", crafted_new_session(c, b, 3min, c.identity.lease_set(), c.identity.encryption),
       SessionError::Malformed},
      {"NS with another destination's lease set",
       crafted_new_session(a, b, 0s, a.identity.lease_set(), c.identity.encryption), SessionError::InvalidKey},
      {"NS with a mismatched static key", crafted_new_session(c, b, 0s, c.identity.lease_set(), stranger_key),
       SessionError::InvalidKey},
      {"NS store key naming another destination", foreign_key_store(), SessionError::InvalidKey},
      {"NS without a DatabaseStore",
       crafted_new_session(c, b, 0s, c.identity.lease_set(), c.identity.encryption, false), SessionError::Malformed},
      {"garbage under a live tag", forged_es, SessionError::Chacha},
  };
  // Taken after all the bodies are built and before any is tried, so a refused message that
  // registers or drops a tag shows up as a difference.
  const auto tags_before = b.manager->garlic_tags().size();
  // The cases share one manager and run in turn, so whatever one of them left behind would also
  // show in those after it.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto result = b.manager->decrypt(test.body);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), test.error);
    EXPECT_EQ(b.manager->pending_count(), 1u);
    EXPECT_EQ(b.manager->active_count(), 1u);
    EXPECT_EQ(b.manager->garlic_tags().size(), tags_before);
  }
  EXPECT_EQ(b.manager->pending_session(c.id())->state_name(), "PendingSessionState::InboundActive");
  EXPECT_EQ(b.manager->pending_session(a.id()), nullptr);
  EXPECT_EQ(deliver(b, genuine_es), only("genuine"));
  // The exact replay and the copy with the flipped bit both count as replays.
  EXPECT_EQ(b.manager->counters().replayed_new_sessions, 2u);
  EXPECT_EQ(b.manager->counters().stale_new_sessions, 2u);
  // Three cases end in InvalidKey but only two count here: those whose static key is not in the
  // lease set they carry. In the store key case the static key does match.
  EXPECT_EQ(b.manager->counters().unbound_static_keys, 2u);
}

TEST(SessionManagerLoopback, RemoteTriggeredWarningsAreRateLimitedAndCounted) {
  World w;
  Peer b(w.sim), c(w.sim);
  korvalen_base::log::CaptureLogs logs;
  constexpr std::string_view kLine = "clove set doesn't contain `DatabaseStore`, cannot reply";
  for (int i = 0; i < 12; ++i) {
    auto result = b.manager->decrypt(crafted_new_session(c, b, 0s, {}, c.identity.encryption, false));
    ASSERT_FALSE(result.ok());
  }
  EXPECT_EQ(logs.count(kLine), 1u);
  // Twelve refusals make one line and eleven held back. Each body is freshly sealed, so each is
  // refused for the missing store and not as a replay.
  EXPECT_EQ(b.manager->counters().suppressed_log_lines, 11u);
  // Steps past the limiter's interval, so the next refusal is logged again and reports how many
  // were held back before it.
  w.sim.run_for(11s);
  ASSERT_FALSE(b.manager->decrypt(crafted_new_session(c, b, 0s, {}, c.identity.encryption, false)).ok());
  ASSERT_EQ(logs.count(kLine), 2u);
  const auto events = logs.events();
  // Searches from the end, because the first matching line was logged before anything had been
  // suppressed.
  const auto last = std::find_if(events.rbegin(), events.rend(), [&](const auto& e) { return e.message == kLine; });
  EXPECT_EQ(last->level, korvalen_base::log::Level::Warn);
  EXPECT_EQ(last->target, "korvalen::destination::session");
  EXPECT_EQ(last->field("suppressed"), "11");
}

// The key context's and the sessions' own lines that a stranger causes share the manager's
// limits too: a short NewSession, sent again and again, is one line per interval.
TEST(SessionManagerLoopback, StrangersCannotFloodTheSessionsOwnWarnings) {
  World w;
  Peer b(w.sim);
  korvalen_base::log::CaptureLogs logs;
  constexpr std::string_view kLine = "`NewSession` message is too short";
  // The length in front is correct, so the body is refused for its 60 bytes and not for its
  // framing.
  const auto short_new_session = testing::with_length(std::vector<std::uint8_t>(60, 0x5a));
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(b.manager->decrypt(short_new_session).ok());
  EXPECT_EQ(logs.count(kLine), 1u);
  w.sim.run_for(11s);
  ASSERT_FALSE(b.manager->decrypt(short_new_session).ok());
  ASSERT_EQ(logs.count(kLine), 2u);
  const auto events = logs.events();
  const auto last = std::find_if(events.rbegin(), events.rend(), [&](const auto& e) { return e.message == kLine; });
  EXPECT_EQ(last->level, korvalen_base::log::Level::Warn);
  EXPECT_EQ(last->field("suppressed"), "11");
}

TEST(SessionManagerLoopback, ExhaustedSendTagSetEndsTheSessionThenANewSessionStarts) {
  World w;
  Peer a(w.sim), b(w.sim);
  establish(a, b);
  // Starts as a success only to have a value; the loop overwrites it before reading it.
  Result<std::vector<std::uint8_t>, SessionError> last = std::vector<std::uint8_t>{};
  std::size_t sent = 0;
  while ((last = a.manager->encrypt(b.id(), {})).ok()) ++sent;
  EXPECT_EQ(last.error(), SessionError::SessionTerminated);
  // None of these messages is delivered, so b cannot answer a key exchange and a has to use up the
  // tags of a single set. The last encrypt removes the session, as the null check below confirms.
  EXPECT_GT(sent, 60000u);
  EXPECT_EQ(a.manager->active_session(b.id()), nullptr);
  w.sim.run_for(1ms);
  // Ending the session does not wake the pump, so the event would stay in the manager. Setting a
  // lease set does wake it.
  a.manager->set_local_lease_set(a.identity.lease_set(2));
  w.sim.run_for(1ms);
  ASSERT_FALSE(a.outbox.empty());
  EXPECT_EQ(std::get<SessionTerminated>(a.outbox.front()).destination_id, b.id());
  // a still has b's key from establish, so it can open a new handshake without being told again. b
  // takes it although it has not heard that the old session ended.
  auto ns = send(a, b, "again");
  EXPECT_EQ(a.manager->pending_session(b.id())->state_name(), "PendingSessionState::AwaitingNsr");
  EXPECT_EQ(deliver(b, ns), only("again"));
}

TEST(SessionManagerLoopback, StrangersFloodStaysWithinCapsAndLeavesNothingAfterThePurge) {
  World w;
  Peer a(w.sim), b(w.sim);
  establish(a, b);
  // 1100 strangers at two NewSessions each make 2200 attempts, enough to run into both the session
  // cap and the tag cap.
  constexpr std::size_t kStrangers = 1100;
  constexpr int kPerStranger = 2;
  std::vector<testing::Identity> strangers(kStrangers);
  std::vector<std::vector<std::uint8_t>> lease_sets;
  for (const auto& s : strangers) lease_sets.push_back(s.lease_set());
  std::size_t accepted = 0, refused = 0, replies = 0;
  for (int round = 0; round < kPerStranger; ++round) {
    for (std::size_t i = 0; i < kStrangers; ++i) {
      // A bare key context per stranger is enough to make a NewSession, and spares 1100 managers
      // and their tasks.
      RatchetKeyContext context(crypto::StaticPrivateKey(strangers[i].encryption.bytes()));
      auto ns = context.create_new_session(strangers[i].id(), b.id(), b.identity.encryption.public_key(), lease_sets[i],
                                           bytes_of("hi"), SimRuntime::time_since_epoch(), &SimRuntime::fill_random);
      ASSERT_TRUE(ns.ok());
      const auto body = testing::with_length(ns->message);
      if (b.manager->decrypt(body).ok()) {
        ++accepted;
        EXPECT_FALSE(b.manager->decrypt(body).ok()) << "decrypted twice";
      } else {
        ++refused;
      }
      // Tried for refused strangers too, so some replies fail. Only the successes are counted, and
      // the checks below require at least one success and at least one reply stopped by the tag
      // cap.
      if (b.manager->encrypt(strangers[i].id(), bytes_of("answer")).ok()) ++replies;
      // Checked after every attempt and not only at the end, so that going over a cap for a moment
      // is caught as well.
      EXPECT_LE(b.manager->inbound_pending_count(), kMaxInboundPending);
      EXPECT_LE(b.manager->inbound_pending_tags(), kMaxInboundPendingTags);
      // The flood must not push out the session that existed before it, so a message goes through
      // it at every hundredth stranger.
      if (i % 100 == 0) {
        EXPECT_EQ(deliver(a, send(b, a, "still here")), only("still here"));
      }
    }
  }
  EXPECT_EQ(b.manager->inbound_pending_count(), kMaxInboundPending);
  // Accepted plus over the cap must add up to all 2200, so the cap is the only reason a first
  // delivery may be refused.
  EXPECT_EQ(accepted, kStrangers * kPerStranger - b.manager->counters().new_sessions_over_cap);
  EXPECT_GT(refused, 0u);
  EXPECT_GT(b.manager->counters().replies_over_tag_cap, 0u);
  EXPECT_GT(replies, 0u);
  // The A-B session keeps talking through the purge; nothing of the strangers remains after it.
  for (int minute = 0; minute < 8; ++minute) {
    // The traffic each minute keeps the session with A from going idle, while the strangers stay
    // silent and age out within the eight minutes.
    w.sim.run_for(60s);
    EXPECT_EQ(deliver(b, send(a, b, "ping")).size(), 1u);
    EXPECT_EQ(deliver(a, send(b, a, "pong")).size(), 1u);
  }
  EXPECT_EQ(b.manager->pending_count(), 0u);
  EXPECT_EQ(b.manager->active_count(), 1u);
  // Every tag still registered must belong to the remaining session; a larger total would mean
  // that purged sessions left tags behind.
  EXPECT_EQ(b.manager->garlic_tags().size(), b.manager->active_session(a.id())->session.registered_tags());
}

// A seeded link between two managers that loses and reorders what it carries, in both
// directions, including the messages the managers send on their own (acks, NextKey answers).
struct LossyLink {
  std::mt19937_64 random;
  double loss = 0;
  std::vector<std::pair<Peer*, std::vector<std::uint8_t>>> in_flight;

  void carry(Peer& to, std::vector<std::uint8_t> body) {
    // The draw lies in [0, 1), so a loss of 0 drops nothing and 0.6 drops about six in ten.
    if (std::uniform_real_distribution<double>(0, 1)(random) < loss) return;
    in_flight.emplace_back(&to, std::move(body));
  }
  // Delivers what is under way in a shuffled order; counts the data payloads that arrive.
  std::size_t flush() {
    std::shuffle(in_flight.begin(), in_flight.end(), random);
    std::size_t payloads = 0;
    // The list is swapped out before the loop, which leaves the link empty and ready for new
    // messages.
    for (auto& [to, body] : std::exchange(in_flight, {})) {
      auto cloves = to->manager->decrypt(body);
      // A body that fails to open is not an error here; it just adds nothing to the count, and the
      // caller decides whether the total is right.
      if (cloves.ok()) payloads += data_payloads(*cloves).size();
    }
    return payloads;
  }
  // Messages the managers send unprompted go through the same loss, so acks and key answers can
  // vanish too. With two peers, to is taken as the destination of each.
  void carry_own(Peer& from, Peer& to) {
    for (auto& message : from.take_sent()) carry(to, std::move(message.message));
  }
};

// Loss costs messages but never the session: once the link is clean again, every message of
// either side opens, whether the losses piled up within one tag set or across DH ratchets.
TEST(SessionManagerLoopback, SessionsRecoverOnceHeavyLossStops) {
  struct Case {
    const char* name;
    double loss;
    std::uint16_t next_key_start;
    int lossy_rounds;
  };
  const Case cases[] = {
      {"over a tag set's window of losses", 0.6, kDefaultNextKeyStart, 9000},
      {"losses across frequent DH ratchets", 0.4, 40, 4000},
      {"losses of whole bursts", 0.9, 200, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    Peer a(w.sim, c.next_key_start), b(w.sim, c.next_key_start);
    establish(a, b);
    LossyLink link{std::mt19937_64(7), c.loss, {}};
    // The link is emptied in every fourth round, so up to 12 messages each way are shuffled
    // together. In the first case 9000 rounds make 27000 messages each way and 2250 flushes, and
    // the 300 ms steps add up to 675 s of virtual time.
    for (int round = 0; round < c.lossy_rounds; ++round) {
      // Bursts of a few messages each way between deliveries, as streams send them.
      for (int k = 0; k < 3; ++k) {
        link.carry(b, send(a, b, "to b"));
        link.carry(a, send(b, a, "to a"));
      }
      if (round % 4 == 3) {
        link.flush();
        // Time has to pass for the managers' delayed messages to come due. Those carried just
        // after this wait in the link until the next flush.
        w.sim.run_for(300ms);
        link.carry_own(a, b);
        link.carry_own(b, a);
      }
    }
    link.flush();
    // Set only after the last flush: what was lost stays lost, and the sessions have to cope with
    // those gaps.
    link.loss = 0;
    // Whatever the managers still have to say crosses the clean link first.
    for (int i = 0; i < 3; ++i) {
      // 2 s is longer than the ack delay. Three passes leave room for an answer to an answer,
      // since each pass delivers only what the managers had ready by then.
      w.sim.run_for(2s);
      link.carry_own(a, b);
      link.carry_own(b, a);
      link.flush();
    }
    std::size_t at_b = 0, at_a = 0;
    for (int i = 0; i < 300; ++i) {
      link.carry(b, send(a, b, "clean a " + std::to_string(i)));
      // One message at a time, so arrival order plays no part here and a missing payload means
      // that the session itself did not recover.
      at_b += link.flush();
      link.carry(a, send(b, a, "clean b " + std::to_string(i)));
      at_a += link.flush();
      // Lets acks and key answers through every 20 messages, so the key exchange can keep up with
      // the traffic. The result of that flush is dropped, so it adds nothing to the two totals.
      if (i % 20 == 19) {
        w.sim.run_for(1500ms);
        link.carry_own(a, b);
        link.carry_own(b, a);
        link.flush();
      }
    }
    // Exactly 300 on each side: a single message that fails to open after the link is clean fails
    // the case.
    EXPECT_EQ(at_b, 300u);
    EXPECT_EQ(at_a, 300u);
    // Lost tags do not pile up: a window each side of the highest tag that arrived.
    for (const Peer* p : {&a, &b}) {
      // Each peer files the session under the other one's id.
      const auto* session = p->manager->active_session(p == &a ? b.id() : a.id());
      ASSERT_NE(session, nullptr);
      // One window below the highest tag that arrived, one above it, and that tag itself give
      // twice the window plus one. The thousands of lost messages must not raise it.
      EXPECT_LE(session->session.receive_window(), 2u * kReceiveWindow + 1u);
    }
  }
}

}  // namespace
}  // namespace korvalen_core::destination::session
