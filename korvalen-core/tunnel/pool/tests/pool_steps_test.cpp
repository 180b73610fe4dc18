// The pool task's steps that need nothing of a running pool: tunnel timers in virtual time, the
// shutdown confirmation, and the send loop over a tunnel's messages and a routing table.
#include <gtest/gtest.h>

#include "korvalen-core/tunnel/pool/context.hpp"
#include "korvalen-core/tunnel/pool/send_loop.hpp"
#include "korvalen-core/tunnel/pool/shutdown.hpp"
#include "korvalen-core/tunnel/pool/timer.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::tunnel::pool {
namespace {

using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Context;
using korvalen_base::task::Unit;
using korvalen_base::task::Waker;
using primitives::RouterId;
using primitives::TunnelId;
using Cases = error::detail::RoutingErrorCases;

RouterId router(std::uint8_t b) { return RouterId::from(std::vector<std::uint8_t>(32, b)); }

// Virtual time moves only as the simulation advances it, so the delays can be compared for
// equality without a tolerance.
TEST(TunnelTimer, FiresAtExactlyItsDelayWithItsTunnel) {
  struct Case {
    TunnelTimer<SimRuntime> timer;
    korvalen_base::task::Duration at;
    // Position of the expected alternative in the event's variant. Reordering the alternatives
    // breaks these numbers even if the timers still behave the same.
    std::size_t variant;
  };
  std::vector<Case> cases;
  // An outbound tunnel is reported as expiring at 540 s and as expired at 600 s, which leaves 60 s
  // between the two events.
  cases.push_back({TunnelTimer<SimRuntime>::outbound_expiring(TunnelId(1)), 540s, 0});
  cases.push_back({TunnelTimer<SimRuntime>::inbound_expiring(TunnelId(1)), 540s, 1});
  cases.push_back({TunnelTimer<SimRuntime>::outbound_expired(TunnelId(1)), 600s, 2});
  for (auto& c : cases) {
    // Each timer gets its own simulation, so the time one case used cannot shift the next.
    Simulation sim(1);
    const auto start = sim.elapsed();
    auto event = sim.block_on(std::move(c.timer));
    ASSERT_TRUE(event);
    EXPECT_EQ(sim.elapsed() - start, c.at);
    EXPECT_EQ(event->value.index(), c.variant);
    // The generic lambda compiles only if every alternative of the event has a tunnel_id.
    std::visit([](const auto& e) { EXPECT_EQ(e.tunnel_id, TunnelId(1)); }, event->value);
  }
}

// Stands in for the routing table; removing a tunnel by id is all that confirm_shutdown asks of it
// here.
struct RecordingTable {
  std::vector<TunnelId> removed;
  void remove_tunnel(TunnelId id) { removed.push_back(id); }
};

// A constant clock for the context, so this test needs no simulated runtime.
korvalen_base::task::Duration fixed_now() { return std::chrono::seconds(1'700'000'000); }

// Runs the same shutdown twice, with room in the owner's event queue and without. The tunnels must
// be removed and the log line written in both runs; only the confirmation event depends on the
// room.
TEST(ConfirmShutdown, TakesTheInboundTunnelsOutAndConfirmsEvenWhenTheOwnerIsFull) {
  for (bool owner_full : {false, true}) {
    SCOPED_TRACE(owner_full ? "owner full" : "owner reading");
    CaptureLogs logs;
    auto parts = TunnelPoolContext::create(TunnelPoolConfig{"client"}, &fixed_now);
    if (owner_full) {
      // Fills the event queue to its capacity with filler events, so the confirmation that follows
      // finds no place.
      for (std::size_t i = 0; i < kPoolEventCapacity; ++i)
        ASSERT_TRUE(parts.context.send_event(TunnelPoolEvent{TunnelPoolEvent::OutboundTunnelBuilt{TunnelId(9)}}).ok());
    }
    RecordingTable table;
    confirm_shutdown(parts.context, "client", {TunnelId(4), TunnelId(5)}, table);
    // Holds in both runs, so a full owner queue cannot leave the inbound tunnels registered.
    EXPECT_EQ(table.removed, (std::vector<TunnelId>{TunnelId(4), TunnelId(5)}));
    auto info = logs.find("tunnel pool shutting down");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->target, "korvalen::sam");
    EXPECT_EQ(info->field("name"), "client");
    EXPECT_EQ(logs.contains("failed to sent shutdown confirmation to tunnel pool owner"), owner_full);

    Context cx(Waker::noop());
    std::optional<TunnelPoolEvent> last;
    // Reads the queue until it is empty and keeps the newest event. The context in `parts` is
    // still alive, so an empty queue reads as pending and ends the loop.
    for (;;) {
      auto next = parts.handle.poll_next(cx);
      if (next.is_pending()) break;
      last = next.take();
    }
    ASSERT_TRUE(last);
    // With a full queue the last event is a filler, because the confirmation was dropped and not
    // queued for later.
    EXPECT_EQ(std::holds_alternative<TunnelPoolEvent::TunnelPoolShutDown>(last->value), !owner_full);
  }
}

// A tunnel's messages for one send, as the outbound tunnel hands them out.
struct FakeMessages {
  // The number of fragments to hand out. The tests set only this member and leave the others at
  // their defaults.
  std::size_t count;
  std::size_t taken = 0;
  const RouterId& first_hop() const { return hop; }
  std::optional<std::vector<std::uint8_t>> next() {
    if (taken == count) return std::nullopt;
    // The counter goes up before it is stored, so a count of 3 gives {1}, {2}, {3} and then
    // nullopt. The single byte identifies the fragment in the table's records and in its refusal
    // list.
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(++taken)};
  }
  RouterId hop = router(7);
};

// A routing table that records every send and refuses the ones listed.
struct FakeTable {
  struct Sent {
    RouterId to;
    std::uint8_t fragment;
    bool with_feedback;
  };
  // Mutable because the send methods are const but still have to record.
  mutable std::vector<Sent> sent;
  std::vector<std::uint8_t> refuse;

  // Looks up the first byte, so `bytes` must not be empty. Both send methods record before calling
  // this, so a refused fragment also appears in `sent`.
  Result<void, error::RoutingError> refused_or_ok(const std::vector<std::uint8_t>& bytes) const {
    if (std::find(refuse.begin(), refuse.end(), bytes[0]) == refuse.end()) return Ok{};
    return err(error::RoutingError(Cases::ChannelFull{error::UndeliveredMessage(i2np::Message{})}));
  }
  Result<void, error::RoutingError> send_message(const RouterId& to, std::vector<std::uint8_t> bytes) const {
    sent.push_back({to, bytes[0], false});
    return refused_or_ok(bytes);
  }
  Result<void, error::RoutingError> send_message_with_feedback(const RouterId& to, std::vector<std::uint8_t> bytes,
                                                               PoolFeedback feedback) const {
    sent.push_back({to, bytes[0], true});
    auto result = refused_or_ok(bytes);
    // Fires only for an accepted send. After a refusal the feedback is destroyed unfired when the
    // call ends, which its receiver sees as closed.
    if (result.ok()) (void)feedback.send(Unit{});
    return result;
  }
};

// A refusal costs one warning and does not stop the loop. With fragment 2 of 3 refused, all three
// are still recorded, `fragments` is 3 and one warning is logged.
TEST(SendViaTunnel, SendsEveryFragmentInOrderWithTheFeedbackOnTheFirstAndWarnsPerRefusal) {
  struct Case {
    const char* name;
    std::size_t fragments;
    std::vector<std::uint8_t> refuse;
    bool with_feedback;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"one fragment", 1, {}, false, 0},
      {"three with feedback", 3, {}, true, 0},
      {"second of three refused", 3, {2}, false, 1},
      {"first of three refused with feedback", 3, {1}, true, 1},
      {"no fragment", 0, {}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogs logs;
    FakeTable table{{}, c.refuse};
    FakeMessages messages{c.fragments};
    auto [feedback, feedback_rx] = korvalen_base::task::oneshot<Unit>();
    std::optional<PoolFeedback> given;
    // Without feedback the sender stays in the local variable and the loop is given nullopt.
    if (c.with_feedback) given = std::move(feedback);
    auto outcome =
        send_via_tunnel("client", messages, table, SendForm{SendForm::WithFeedback{TunnelId(11)}}, std::move(given));
    EXPECT_EQ(outcome.fragments, c.fragments);
    ASSERT_EQ(table.sent.size(), c.fragments);
    for (std::size_t i = 0; i < table.sent.size(); ++i) {
      EXPECT_EQ(table.sent[i].fragment, i + 1);
      EXPECT_EQ(table.sent[i].to, router(7));
      // The feedback belongs to the first fragment even if that one is refused; it is not passed
      // on to the second.
      EXPECT_EQ(table.sent[i].with_feedback, c.with_feedback && i == 0);
    }
    EXPECT_EQ(logs.count("failed to send tunnel message to router"), c.warnings);
    // With no fragment there is no send to carry the feedback, so it comes back to the caller
    // instead of being dropped inside the loop.
    EXPECT_EQ(outcome.unused_feedback.has_value(), c.with_feedback && c.fragments == 0);
    if (c.warnings > 0) {
      const auto w = logs.find("failed to send tunnel message to router");
      EXPECT_EQ(w->target, "korvalen::tunnel::pool");
      EXPECT_EQ(w->field("name"), "client");
      EXPECT_EQ(w->field("gateway"), "11");
      // Only the presence of the error field is checked, so its wording can change freely.
      EXPECT_TRUE(w->field("error"));
    }
  }
}

// The form passed in decides which fields the warning carries: 33 is the tunnel at the target
// gateway, 44 our own outbound tunnel.
TEST(SendViaTunnel, TunnelDeliveryWarningsNameTheTargetGatewayAndOurTunnel) {
  CaptureLogs logs;
  FakeTable table{{}, {1}};
  FakeMessages messages{1};
  (void)send_via_tunnel("client", messages, table, SendForm{SendForm::Tunnel{router(3), TunnelId(33), TunnelId(44)}},
                        std::nullopt);
  const auto w = logs.find("failed to send tunnel message to router");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->field("ibgw_router_id"), router(3).to_string());
  EXPECT_EQ(w->field("ibgw_tunnel_id"), "33");
  EXPECT_EQ(w->field("obgw_tunnel_id"), "44");
  // The field used by the other form must be absent, so the two kinds of warning can be told
  // apart.
  EXPECT_FALSE(w->field("gateway"));
}

// A tunnel that refuses messages over its limit, as the outbound gateway does.
struct FakeTunnel {
  // Largest message accepted, in bytes. An accepted message becomes one fragment per byte, so {1,
  // 2} gives two fragments.
  std::size_t limit;
  TunnelId tunnel_id() const { return TunnelId(21); }
  ErrorOr<FakeMessages> send_to_router(const RouterId&, std::span<const std::uint8_t> message) const {
    if (message.size() > limit) return err(Error(Error::InvalidData{}));
    return FakeMessages{message.size()};
  }
  ErrorOr<FakeMessages> send_to_tunnel(const RouterId&, TunnelId, std::span<const std::uint8_t> message) const {
    // The size check is the same for both deliveries and the router is ignored, so a placeholder
    // id will do.
    return send_to_router(router(0), message);
  }
};

// Three bytes against a limit of two: the tunnel refuses before there are any fragments, so the
// routing table is never called.
TEST(SendThroughTunnel, AMessageOverTheTunnelsLimitIsDroppedWithAWarningAndItsFeedbackCloses) {
  CaptureLogs logs;
  FakeTable table;
  auto [feedback, feedback_rx] = korvalen_base::task::oneshot<Unit>();
  auto outcome = send_through_tunnel(
      "client", FakeTunnel{2}, TunnelPoolMessage{TunnelPoolMessage::RouterDeliveryWithFeedback{
                                   TunnelId(21), router(5), std::vector<std::uint8_t>(3, 1), std::move(feedback)}},
      table);
  EXPECT_EQ(outcome.fragments, 0u);
  EXPECT_TRUE(table.sent.empty());
  EXPECT_TRUE(logs.contains("message does not fit into a tunnel"));
  Context cx(Waker::noop());
  // Ready at once and without a value: the feedback went away together with the dropped message,
  // so whoever waits on it is not left hanging.
  auto closed = feedback_rx.poll(cx);
  ASSERT_TRUE(closed.is_ready());
  EXPECT_FALSE(closed.take());

  // Within the limit each form goes through the loop.
  for (bool tunnel_delivery : {false, true}) {
    // A new table for each form, so the two sends are counted separately.
    FakeTable counted;
    TunnelPoolMessage m = tunnel_delivery
                              ? TunnelPoolMessage{TunnelPoolMessage::TunnelDelivery{router(5), TunnelId(8), {1, 2}, std::nullopt}}
                              : TunnelPoolMessage{TunnelPoolMessage::RouterDelivery{router(5), {1, 2}, std::nullopt}};
    // Two bytes are exactly the limit, which is still accepted.
    EXPECT_EQ(send_through_tunnel("client", FakeTunnel{2}, std::move(m), counted).fragments, 2u);
    EXPECT_EQ(counted.sent.size(), 2u);
  }
}

}  // namespace
}  // namespace korvalen_core::tunnel::pool
