// A local destination's two hot paths against the ratchet session manager alone, with the same
// established sessions: garlic in (pool event, poll_next, decrypt, cloves, Messages out) and
// send_message (encrypt, Garlic wrapper, lease draw, pool channel).

#include <optional>
#include <vector>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/destination/local/tests/fixture.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::destination;
using namespace korvalen_core::destination::testing;
using korvalen_runtime::sim::Simulation;

// Call this after the timed run: speed_vs_raw is set at its end, and reading it earlier would
// insert a zero counter. The minimum is only reported next to the ratio, not enforced here.
void goal(benchmark::State& state, double minimum, const char* label) {
  state.counters["ratio"] = state.counters["speed_vs_raw"];
  state.counters["goal_min"] = minimum;
  state.SetLabel(label);
}

// The next event of a destination polled by hand, or nothing once it is pending.
std::optional<DestinationEvent> poll(Destination& destination) {
  // The waker does nothing, so a pending destination is not polled again until the caller does so.
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  auto next = destination.poll_next(cx);
  if (next.is_pending()) return std::nullopt;
  return next.take();
}

// Discards events until the destination is pending. Polling is also what makes it process messages
// waiting in its pool, so the handshake below depends on these calls.
void drain(Destination& destination) {
  while (poll(destination)) {
  }
}

// What `from` handed its pool, as inbound messages of `to`.
void relay(Harness& from, Harness& to) {
  for (auto& sent : from.pool.take_sent()) {
    // std::get throws if the pool was handed anything other than a tunnel delivery.
    const auto& delivery = std::get<tunnel::pool::TunnelPoolMessage::TunnelDelivery>(sent.value);
    to.pool.push_message(*i2np::Message::parse_standard(delivery.message));
  }
}

// Two destinations with established sessions both ways, polled by hand.
struct Established {
  // Must be declared before the harnesses: both are constructed with it, and members are destroyed
  // in reverse order.
  Simulation sim{5};
  Harness a;
  Harness b;

  // Looks up b's lease set for a, then exchanges three messages: a to b, b to a, a to b. Each one
  // is relayed and drained before the next is sent, so the sender has already processed the reply
  // it builds on.
  Established() : a(sim, unpumped()), b(sim, unpumped()) {
    (void)a.destination->query_lease_set(b.id());
    // Simulated time has to advance for the query to reach the netdb; without it, at(0) below
    // would throw.
    sim.run_for(std::chrono::milliseconds(1));
    auto queries = a.netdb.take_lease_set_queries();
    (void)queries.at(0).tx.send(b.identity.lease_set({lease(0xaa, 1, wall_now() + std::chrono::hours(10))}));
    // Gives a the time to receive the lease set before it sends.
    sim.run_for(std::chrono::milliseconds(1));
    drain(*a.destination);
    const std::vector<std::uint8_t> hello(16, 1);
    (void)a.destination->send_message(MessageTarget::destination(b.id()), hello);
    relay(a, b);
    drain(*b.destination);
    (void)b.destination->send_message(MessageTarget::destination(a.id()), hello);
    relay(b, a);
    drain(*a.destination);
    (void)a.destination->send_message(MessageTarget::destination(b.id()), hello);
    relay(a, b);
    drain(*b.destination);
    // Drops whatever the last drains left in the pools, so the benchmarks start with nothing
    // queued.
    a.pool.take_sent();
    b.pool.take_sent();
  }
  static Options unpumped() {
    Options options;
    options.pumped = false;
    return options;
  }
  // Before the NextKey point: nothing here answers a ratchet.
  bool worn() const {
    // An index of 15000 still passes and 15001 counts as worn. The session is dereferenced
    // unchecked, so a must already have an active one with b.
    return a.destination->session_manager().active_session(b.id())->session.send_tag_set().next_index() > 15000;
  }
};

void BM_GarlicInToMessages1KiB(benchmark::State& state) {
  // Held in an optional so that a worn pair can be replaced in place; the lambdas refer to e and
  // so see the new pair.
  std::optional<Established> e(std::in_place);
  const std::vector<std::uint8_t> payload(1024, 0x5a);
  std::vector<std::uint8_t> bare;
  korvalen_bench::run_against_raw_prepared(
      state,
      [&] {
        // The rebuild repeats the handshake outside the timing. It must come before the send,
        // since a message encrypted for the old pair would be useless to the new one.
        if (e->worn()) e.emplace();
        // Clears what b sent during earlier rounds, so it does not pile up over the run.
        e->b.pool.take_sent();
        (void)e->a.destination->send_message(MessageTarget::destination(e->b.id()), payload);
        relay(e->a, e->b);
      },
      [&] {
        // The relayed message is still encrypted in b's pool, so this one poll covers all of the
        // inbound work. Nothing pending, or an event of another kind, is an error.
        auto event = poll(*e->b.destination);
        if (!event || !std::holds_alternative<DestinationEvent::Messages>(event->value)) state.SkipWithError("no Messages");
        benchmark::DoNotOptimize(event);
      },
      [&] {
        if (e->worn()) e.emplace();
        // The payload is encrypted without the Garlic wrapper, so the raw side measures the
        // session manager alone. It runs on the same sessions as our side, which is why wear is
        // checked here too.
        bare = *e->a.destination->session_manager().encrypt(e->b.id(), payload);
      },
      [&] { benchmark::DoNotOptimize(e->b.destination->session_manager().decrypt(bare)); });
  goal(state, 0.7, "garlic in to Messages vs session manager decrypt");
}
BENCHMARK(BM_GarlicInToMessages1KiB);

// Both sides encrypt from a to b on the same session, and nothing is relayed, so b never sees
// these messages. Only a's sending state moves on, which is the state worn() looks at.
void BM_SendMessage1KiB(benchmark::State& state) {
  std::optional<Established> e(std::in_place);
  const std::vector<std::uint8_t> payload(1024, 0x5a);
  korvalen_bench::run_against_raw_prepared(
      state,
      [&] {
        if (e->worn()) e.emplace();
        // Takes out the previous message before each send, so the pool's queue stays short however
        // long the run is.
        e->a.pool.take_sent();
      },
      [&] {
        auto sent = e->a.destination->send_message(MessageTarget::destination(e->b.id()), payload);
        if (!sent) state.SkipWithError("send failed");
      },
      [&] {
        if (e->worn()) e.emplace();
      },
      [&] { benchmark::DoNotOptimize(e->a.destination->session_manager().encrypt(e->b.id(), payload)); });
  goal(state, 0.7, "send_message into the pool vs session manager encrypt");
}
BENCHMARK(BM_SendMessage1KiB);

}  // namespace

BENCHMARK_MAIN();
