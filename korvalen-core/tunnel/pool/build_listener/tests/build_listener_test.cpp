// The build listener against real build records read by test hops, the shared routing table,
// a pool context and a profile storage, in virtual time.
#include "korvalen-core/tunnel/pool/build_listener/tunnel_build_listener.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-core/profile/tests/router_infos.hpp"
#include "korvalen-core/tunnel/hop/tests/hop_fixture.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::tunnel::pool::build_listener {

namespace {

using namespace std::chrono_literals;
using hop::testing::TestPoolContext;
using korvalen_base::log::CaptureLogs;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Duration;
using korvalen_base::task::Unit;
using Pending = hop::PendingTunnel<SimRuntime, TestPoolContext>;
using Outbound = OutboundBuildListener<SimRuntime, TestPoolContext>;
using Inbound = InboundBuildListener<SimRuntime, TestPoolContext>;
using Storage = profile::ProfileStorage<SimRuntime>;

// Each case below lists its answers and expected counts by hop, so a change here means new entries
// in all of those lists; `reply` reads `answers[i]` for each of the three hops.
constexpr std::size_t kHops = 3;

// Runs `act` once `at` has passed from its spawning.
struct At {
  using Output = Unit;
  decltype(SimRuntime::delay(Duration{})) timer;
  std::function<void()> act;
  korvalen_base::task::Poll<Unit> poll(korvalen_base::task::Context& cx) {
    // Polling the timer hands it the task's waker, so the simulation can skip ahead to the due
    // time and poll again.
    if (timer.poll(cx).is_pending()) return korvalen_base::task::Pending;
    act();
    return Unit{};
  }
};

// Cases build this by position, so the field order must stay accepted, rejected, unanswered,
// selected.
struct Counts {
  std::uint64_t accepted, rejected, unanswered, selected;
  bool operator==(const Counts&) const = default;
};
// gtest finds this through the argument's namespace and prints readable counts when a comparison
// fails.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{accepted " << c.accepted << ", rejected " << c.rejected << ", unanswered " << c.unanswered
            << ", selected " << c.selected << "}";
}
// The one selection comes from the `World` constructor, which marks each router as selected once;
// the outcome counters are still at zero.
constexpr Counts kUntouched{0, 0, 0, 1};

// The surroundings of one listener: virtual clock, routing table, profiles and hop keys. The
// channels stand before `table` because the constructor hands their sending ends to it, and
// `table` and `storage` are optional so that they can be made in the constructor body, after the
// wall clock is set.
struct World {
  Simulation sim{7};
  std::pair<ManagerSender, ManagerReceiver> manager = korvalen_base::task::channel<TunnelManagerMessage>(4);
  std::pair<MessageSender, MessageReceiver> transit = korvalen_base::task::channel<i2np::Message>(4);
  std::vector<profile::testing::TestRouter> infos = profile::testing::make_routers(kHops);
  std::vector<hop::testing::TestRouter> keys;
  hop::testing::TestRouter local{0x10};
  // Keeps the sending end of each inbound tunnel's channel alive; otherwise the channel would
  // close as soon as `inbound` returned.
  std::vector<MessageSender> inbound_senders;
  std::optional<TunnelRoutingTable> table;
  std::optional<Storage> storage;

  World() {
    sim.set_wall_clock_start(1'900'000'000s);
    table.emplace(primitives::RouterId::from(hop::testing::filled(1)), manager.first, transit.first);
    storage.emplace(Storage::create({}, {}));
    for (std::size_t i = 0; i < kHops; ++i) {
      // Seeds 0x20, 0x22 and 0x24 for the three hops, all different from the 0x10 of `local`.
      keys.emplace_back(static_cast<std::uint8_t>(0x20 + 2 * i));
      EXPECT_TRUE(storage->add_router(infos[i].info));
      // Selecting comes after adding, so that there is a profile to count on; this is the
      // `selected` of 1 in the expected counts.
      storage->selected_for_tunnel(infos[i].id());
    }
  }

  // The hash comes from the router whose profile is in `storage`, while the key pair comes from
  // `keys`. A build therefore encrypts to test keys but is counted against the stored profiles.
  std::array<std::uint8_t, 32> hash(std::size_t i) const { return infos[i].id().to_bytes(); }

  Pending::Created outbound() {
    hop::TunnelBuildParameters<SimRuntime, TestPoolContext> p{"exploratory", {}, {}, keys[0].noise, std::nullopt, 42, {}};
    for (std::size_t i = 0; i < kHops; ++i) p.hops.push_back(hop::HopSpec{hash(i), keys[i].noise.public_key()});
    // 555 is the id the finished outcome must carry for an outbound build.
    p.kind = hop::OutboundBuild{ids::TunnelId(555), hop::testing::filled(0xee), ids::TunnelId(666)};
    return Pending::create_outbound(std::move(p)).value();
  }

  // An inbound build: its reply comes back to us from the last hop as a ShortTunnelBuild.
  Pending::Created inbound() {
    hop::TunnelBuildParameters<SimRuntime, TestPoolContext> p{"exploratory", {}, {}, local.noise, std::nullopt, 43, {}};
    for (std::size_t i = 0; i < kHops; ++i) p.hops.push_back(hop::HopSpec{hash(i), keys[i].noise.public_key()});
    p.kind = hop::InboundBuild{ids::TunnelId(777), local.hash};
    // The receiver goes into the build and later into the tunnel; the sender is parked in
    // `inbound_senders`.
    auto [tx, rx] = korvalen_base::task::channel<i2np::Message>(4);
    inbound_senders.push_back(std::move(tx));
    p.receiver = hop::InboundReceiver<TestPoolContext>{std::move(rx), TestPoolContext{}};
    return Pending::create_inbound(std::move(p)).value();
  }

  // The reply after every hop wrote its answer: the outbound endpoint's, or for an inbound build
  // the records the first hop took out of their garlic and the last hop sends on to us.
  i2np::Message reply(const Pending::Created& created, const std::vector<std::uint8_t>& answers) {
    // The direction is read off the request itself: an inbound build leaves wrapped in garlic, an
    // outbound one does not.
    const bool inbound = created.message.message_type == i2np::MessageType::Garlic;
    auto payload = inbound ? open_garlic(created.message) : created.message.payload;
    // The hops work on the same payload in path order, each changing it in place for the next one.
    // An answer of 0 accepts; the cases use 10 and 30 as refusals.
    for (std::size_t i = 0; i < kHops; ++i) EXPECT_TRUE(hop::testing::act_as_hop(keys[i].noise, hash(i), payload, answers[i]));
    return i2np::Message{inbound ? i2np::MessageType::ShortTunnelBuild : i2np::MessageType::OutboundTunnelBuildReply, 1,
                         0s, std::move(payload)};
  }

  // The build records inside the inbound request's garlic, as its first hop opens it.
  std::vector<std::uint8_t> open_garlic(const i2np::Message& message) {
    const auto& p = message.payload;
    // Bytes 4 to 35 of the payload are the public key from which the first hop derives the garlic
    // key; the ciphertext starts right after them, at 4 + 32 = 36.
    auto key = keys[0].noise.derive_inbound_garlic_key(std::span(p).subspan<4, 32>()).value();
    std::vector<std::uint8_t> plaintext(p.begin() + 36, p.end());
    crypto::chachapoly::ChaChaPoly cipher(key.key.span());
    // Decryption happens in place, so `plaintext` holds ciphertext before this line and readable
    // blocks after it.
    EXPECT_TRUE(cipher.decrypt_with_ad(key.associated_data, plaintext).ok());
    auto garlic = i2np::garlic::GarlicMessage::parse(plaintext);
    // The build records sit in the clove that is the second block; `at(1)` below throws rather
    // than reading past the end if the count is wrong.
    EXPECT_TRUE(garlic && garlic->blocks.size() == 2);
    const auto& clove = std::get<i2np::garlic::block::GarlicClove>(garlic->blocks.at(1));
    return {clove.message_body.begin(), clove.message_body.end()};
  }

  // Reads the counters afresh from the storage, in the order of the `Counts` fields.
  Counts counts(std::size_t i) const {
    auto p = storage->get_profile(infos[i].id()).value();
    return {p.num_accepted, p.num_rejected, p.num_unaswered, p.num_selected};
  }
  std::vector<Counts> all_counts() const {
    std::vector<Counts> all;
    for (std::size_t i = 0; i < kHops; ++i) all.push_back(counts(i));
    return all;
  }

  // The tests call this before virtual time has moved, so `when` can be read as time since the
  // start and compared with `Case::ends`.
  void at(Duration when, std::function<void()> act) { sim.spawn(At{SimRuntime::delay(when), std::move(act)}); }

  // Whether a message under `id` would still reach a routing-table listener rather than the
  // transit manager.
  bool table_listens(ids::MessageId id) {
    // The probe sends a real message and so would use up a listener it finds; call it after the
    // other checks on that id. With no listener the message lands in the transit channel, and
    // `try_recv` takes it out again.
    EXPECT_TRUE(table->route_local(i2np::Message{i2np::MessageType::Data, id.value(), 0s, {1}}).ok());
    return !transit.second.try_recv().ok();
  }
};

// Errors are compared by their text, so two errors that print alike count as equal here.
std::string describe(const error::Error& e) { return e.to_string(); }

// Both directions, through the routing-table listener the reply comes back under.
template <class Listener>
void ends_in_exactly_one_outcome_with_its_profile_counts(bool inbound) {
  // One build from dial to outcome. `dial` and `reply` set when the outside events happen, while
  // `ends`, `error` and `counts` say what must come of them.
  struct Case {
    std::string name;
    std::optional<Duration> dial;      // feedback completed then; dropped at 1 s if unset
    std::optional<Duration> reply;     // the reply arrives then
    std::vector<std::uint8_t> answers;  // per hop; empty: an unreadable reply
    // The exact virtual time of the outcome, which shows which event or timer ended the build.
    Duration ends;
    std::optional<error::Error> error;
    std::vector<Counts> counts;  // in hop order
  };
  // `dropped` has even its selection taken back; it is expected for the hops an unreadable reply
  // tells nothing about, while the last hop is counted as rejected.
  const Counts accepted{1, 0, 0, 1}, rejected{0, 1, 0, 1}, unanswered{0, 0, 1, 1}, dropped{0, 0, 0, 0};
  // The times sit just on either side of the two limits. A dial at 100 s opens a reply window up
  // to 108 s: a reply at 107.999 s is accepted, one at 108.001 s comes too late and the build ends
  // at 108 s. A dial result at 121 s misses the 120 s limit. With answers {10, 0, 30} the expected
  // error carries 30, from the hop further along the path.
  const std::vector<Case> cases{
      {"accepted, the reply wait counted from a late dial", 100s, 107999ms, {0, 0, 0}, 107999ms, std::nullopt,
       {accepted, accepted, accepted}},
      {"dial failure", std::nullopt, 2s, {0, 0, 0}, 1s, error::Error(error::Error::DialFailure{}),
       {kUntouched, kUntouched, kUntouched}},
      {"no dial result", 121s, 122s, {0, 0, 0}, 120s, error::Error(error::Error::DialFailure{}),
       {kUntouched, kUntouched, kUntouched}},
      {"no reply 8 s after the dial result", 100s, 108001ms, {0, 0, 0}, 108s, error::Error(error::Error::Timeout{}),
       {unanswered, unanswered, unanswered}},
      {"the middle hop refuses", 1s, 2s, {0, 30, 0}, 2s,
       error::Error(error::TunnelError(error::TunnelError::TunnelRejected{30})),
       {accepted, rejected, accepted}},
      {"two hops refuse: the later one's error", 1s, 2s, {10, 0, 30}, 2s,
       error::Error(error::TunnelError(error::TunnelError::TunnelRejected{30})), {rejected, accepted, rejected}},
      {"an unreadable reply", 1s, 2s, {}, 2s, error::Error(error::TunnelError(error::TunnelError::InvalidMessage{})),
       {dropped, dropped, rejected}},
  };
  const ids::TunnelId tunnel_id(inbound ? 777 : 555);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case starts both the clock and the counters from zero.
    World world;
    CaptureLogs logs;
    auto created = inbound ? world.inbound() : world.outbound();
    // Three bytes are too few for build records, so this reply has the right type but fails the
    // check.
    auto reply = c.answers.empty() ? i2np::Message{inbound ? i2np::MessageType::ShortTunnelBuild
                                                           : i2np::MessageType::OutboundTunnelBuildReply,
                                                   1, 0s, {3, 1, 4}}
                                   : world.reply(created, c.answers);
    auto [message_id, reply_rx] = world.table->insert_listener(&SimRuntime::random_u64);
    auto [feedback_tx, feedback_rx] = korvalen_base::task::oneshot<Unit>();
    // `std::function` needs a callable that can be copied, so the lambdas share the sender through
    // a pointer; the optional lets a callback destroy it at a chosen time.
    auto feedback = std::make_shared<std::optional<Feedback>>(std::move(feedback_tx));
    if (c.dial) {
      world.at(*c.dial, [feedback] { std::exchange(*feedback, std::nullopt)->send(Unit{}); });
    } else {
      // Dropping the sender without sending is how a dial failure looks to the listener: its
      // feedback becomes ready but empty.
      world.at(1s, [feedback] { feedback->reset(); });
    }
    // The reply was built under id 1, so it has to take on the id the table drew before it can be
    // routed to this listener.
    world.at(*c.reply, [&world, reply, id = message_id] {
      auto routed = reply;
      routed.message_id = id.value();
      (void)world.table->route_local(std::move(routed));
    });

    // The listener gets the table and the storage by value. The checks below read them through
    // `world`, so they rely on the copies sharing one state.
    auto outcome = world.sim.block_on(Listener(std::move(created.pending), RoutingTableListener{message_id},
                                               std::move(feedback_rx), std::move(reply_rx), *world.table,
                                               *world.storage));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(world.sim.now().since_start(), c.ends);
    EXPECT_EQ(outcome->first, tunnel_id);
    if (c.error) {
      ASSERT_FALSE(outcome->second.ok());
      EXPECT_EQ(describe(outcome->second.error()), describe(*c.error));
    } else {
      ASSERT_TRUE(outcome->second.ok()) << describe(outcome->second.error());
      EXPECT_EQ(outcome->second.value().tunnel_id(), tunnel_id);
    }
    EXPECT_EQ(world.all_counts(), c.counts);
    // Holds both when the reply took the listener out and when the build ended without one.
    EXPECT_FALSE(world.table_listens(message_id));
    // These checks go by the case name, as do the ones on "refuse" and "two" below; renaming a
    // case changes what is expected of it.
    EXPECT_EQ(logs.count("failed to dial next hop"), c.name == "dial failure" ? 1u : 0u);
    EXPECT_EQ(logs.count("failed to receive dial result after 2 minutes"), c.name == "no dial result" ? 1u : 0u);
    for (const char* line : {"failed to dial next hop", "failed to receive dial result after 2 minutes"}) {
      if (auto event = logs.find(line)) {
        // The log line must name the direction of the listener type under test, which comes from
        // `Direction::kName`.
        EXPECT_EQ(event->field("direction"), inbound ? "Inbound" : "Outbound");
      }
    }
    // Bad input is told apart in the log of the reply check.
    if (c.answers.empty()) {
      // The two directions read a reply differently, so the same three bytes are reported in
      // different words.
      EXPECT_EQ(logs.count(inbound ? "tunnel build record is too short" : "malformed tunnel build reply"), 1u);
    } else if (c.name.find("refuse") != std::string::npos) {
      // One line for each refusing hop: two for answers {10, 0, 30}, one for {0, 30, 0}.
      EXPECT_EQ(logs.count("tunnel rejected"), c.name.find("two") != std::string::npos ? 2u : 1u);
    }
  }
}

TEST(BuildListener, EndsInExactlyOneOutcomeWithItsProfileCounts) {
  {
    // A failed ASSERT returns from the helper only, so the inbound half still runs after an
    // outbound failure.
    SCOPED_TRACE("outbound");
    ends_in_exactly_one_outcome_with_its_profile_counts<Outbound>(false);
  }
  {
    SCOPED_TRACE("inbound");
    ends_in_exactly_one_outcome_with_its_profile_counts<Inbound>(true);
  }
}

// A dial result that is ready when the 120 seconds run out still counts.
TEST(BuildListener, ADialResultReadyAtTheDeadlineWins) {
  // Polled by hand instead of through `block_on`, so that the dial result and the expired timer
  // are both ready at the same poll.
  World world;
  auto created = world.outbound();
  auto reply = world.reply(created, {0, 0, 0});
  auto [message_id, reply_rx] = world.table->insert_listener(&SimRuntime::random_u64);
  auto [feedback_tx, feedback_rx] = korvalen_base::task::oneshot<Unit>();
  Outbound listener(std::move(created.pending), RoutingTableListener{message_id}, std::move(feedback_rx),
                    std::move(reply_rx), *world.table, *world.storage);
  // The listener is not polled while the 120 seconds pass, so it cannot end on its timer before
  // the feedback is sent.
  world.sim.run_for(kDialWait);
  feedback_tx.send(Unit{});
  // The test decides when to poll, so no wake-up is needed.
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  // Pending shows that the listener went on to wait for the reply; had the timer been looked at
  // first, it would have ended with a dial failure here.
  EXPECT_TRUE(listener.poll(cx).is_pending());
  reply.message_id = message_id.value();
  ASSERT_TRUE(world.table->route_local(std::move(reply)).ok());
  auto outcome = listener.poll(cx);
  ASSERT_TRUE(outcome.is_ready());
  EXPECT_TRUE(outcome.take().second.ok());
}

// The reply channel closing (a zero-hop receiver that gave up) counts as no answer; a listener
// that ends without a reply lets go of its reply channel at once.
TEST(BuildListener, AClosedReplyChannelCountsAsNoAnswerAndEveryEndingLetsGoOfTheReplyChannel) {
  // True closes the reply channel after a good dial; false fails the dial and looks at the reply
  // channel from the sender's side.
  for (bool dial : {true, false}) {
    SCOPED_TRACE(dial ? "reply channel closed" : "dial failure");
    World world;
    auto created = world.outbound();
    // A bare channel outside the routing table, which is why the listener is given `ZeroHop` and
    // has no registration to remove.
    auto [reply_tx, reply_rx] = korvalen_base::task::oneshot<i2np::Message>();
    auto [feedback_tx, feedback_rx] = korvalen_base::task::oneshot<Unit>();
    auto sender = std::make_shared<std::optional<korvalen_base::task::OneshotSender<i2np::Message>>>(std::move(reply_tx));
    auto feedback = std::make_shared<std::optional<Feedback>>(std::move(feedback_tx));
    world.at(1s, [feedback, dial] {
      // The exchange leaves the optional empty, so the reset below matters only when nothing was
      // sent.
      if (dial) std::exchange(*feedback, std::nullopt)->send(Unit{});
      feedback->reset();
    });
    // 3 s lies within the reply window, which runs from 1 s to 9 s, so the build ends through the
    // closed channel and not through the timeout.
    if (dial) world.at(3s, [sender] { sender->reset(); });
    auto outcome = world.sim.block_on(
        Outbound(std::move(created.pending), ZeroHop{}, std::move(feedback_rx), std::move(reply_rx), *world.table,
                 *world.storage));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->second.ok());
    if (dial) {
      EXPECT_EQ(world.sim.now().since_start(), 3s);
      EXPECT_EQ(describe(outcome->second.error()), describe(error::Error(error::ChannelError::Closed)));
      EXPECT_EQ(world.all_counts(), (std::vector<Counts>(kHops, Counts{0, 0, 1, 1})));
    } else {
      EXPECT_EQ(world.sim.now().since_start(), 1s);
      // The sender is still held here, so it can see that the receiver is gone.
      EXPECT_TRUE((*sender)->is_closed());
      EXPECT_EQ(world.all_counts(), (std::vector<Counts>(kHops, kUntouched)));
    }
  }
}

// However the listener ends, timed out or dropped with its pool, no registration is left; a
// registration drawn anew under the same id after a delivered reply is not the listener's.
TEST(BuildListener, LeavesNoRegistrationHoweverItEnds) {
  // One world and one pool serve the whole test, so the profile counts add up across its parts.
  World world;
  auto pool = TunnelPoolContext::create<SimRuntime>(TunnelPoolConfig{"test"});
  const auto& context = pool.context_handle;
  // A pool-context registration, timed out.
  {
    auto created = world.outbound();
    auto registration = context.insert_listener(&SimRuntime::random_u64);
    auto [feedback_tx, feedback_rx] = korvalen_base::task::oneshot<Unit>();
    // Sent before the listener exists, so its first poll goes straight on to the 8-second reply
    // wait.
    feedback_tx.send(Unit{});
    ASSERT_EQ(context.listener_count(), 1u);
    auto outcome = world.sim.block_on(Outbound(std::move(created.pending), PoolContextListener{std::move(registration.guard)},
                                               std::move(feedback_rx), std::move(registration.receiver), *world.table,
                                               *world.storage));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(describe(outcome->second.error()), describe(error::Error(error::Error::Timeout{})));
    EXPECT_EQ(context.listener_count(), 0u);
  }
  // Both kinds of registration, dropped with the listener while it waits for the dial or the reply.
  for (bool dialled : {false, true}) {
    SCOPED_TRACE(dialled ? "waiting for the reply" : "waiting for the dial result");
    auto created = world.outbound();
    auto registration = context.insert_listener(&SimRuntime::random_u64);
    auto [feedback_tx, feedback_rx] = korvalen_base::task::oneshot<Unit>();
    // When nothing is sent, `feedback_tx` stays alive to the end of the loop body, so the listener
    // sees a dial still under way and not a failed one.
    if (dialled) feedback_tx.send(Unit{});
    std::optional<Outbound> listener(std::in_place, std::move(created.pending),
                                     PoolContextListener{std::move(registration.guard)}, std::move(feedback_rx),
                                     std::move(registration.receiver), *world.table, *world.storage);
    // Moved once, as a task set does: only the moved-to listener owns the registration.
    Outbound moved(std::move(*listener));
    // Destroying the moved-from listener must not touch the registration; the count of 1 below
    // would otherwise be 0.
    listener.reset();
    korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
    EXPECT_TRUE(moved.poll(cx).is_pending());
    EXPECT_EQ(context.listener_count(), 1u);
    auto table_created = world.outbound();
    auto [message_id, reply_rx] = world.table->insert_listener(&SimRuntime::random_u64);
    {
      // The inner scope drops `table_listener` before its feedback sender, since locals go in
      // reverse order, so it is destroyed while still waiting.
      auto [table_feedback_tx, table_feedback_rx] = korvalen_base::task::oneshot<Unit>();
      Outbound table_listener(std::move(table_created.pending), RoutingTableListener{message_id},
                              std::move(table_feedback_rx), std::move(reply_rx), *world.table, *world.storage);
      if (dialled) table_feedback_tx.send(Unit{});
      EXPECT_TRUE(table_listener.poll(cx).is_pending());
    }
    EXPECT_FALSE(world.table_listens(message_id));
    { auto gone = std::move(moved); }
    // Dropping the listener destroyed the guard it held, which took the entry out of the pool
    // context.
    EXPECT_EQ(context.listener_count(), 0u);
    // Only the timed-out build above counted; a dropped listener counts nothing.
    EXPECT_EQ(world.all_counts(), (std::vector<Counts>(kHops, Counts{0, 0, 1, 1})));
  }
}

}  // namespace
}  // namespace korvalen_core::tunnel::pool::build_listener
