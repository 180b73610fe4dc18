// Reassembly of fragmented messages: completion on exactly the numbers 1..last, drops of
// inconsistent numbers, the caps on partial messages and bytes, and expiry in virtual time.
#include "korvalen-core/tunnel/fragment/fragment_handler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/channel.hpp"

namespace korvalen_core::tunnel {
namespace {

using namespace std::chrono_literals;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using Handler = TunnelFragmentHandler<SimRuntime>;
using i2np::tunnel::DeliveryKind;
using i2np::tunnel::TunnelDeliveryInstructions;

// Fragments are grouped under this id, while the assembled header carries 4242 from cut_message.
// Keeping the two different shows which of them a completed message reports.
constexpr std::uint32_t kId = 77;

// A standard-header message of `len` payload bytes, cut into a first fragment and `follow_ons`
// follow-on fragments (index 0 is the first fragment).
struct Cut {
  std::vector<std::uint8_t> whole;
  std::vector<std::vector<std::uint8_t>> parts;
};

Cut cut_message(std::size_t len, std::size_t follow_ons) {
  i2np::Message m;
  m.message_type = i2np::MessageType::Data;
  m.message_id = 4242;
  m.expiration = 1'900'000'000s;
  // 7 is odd, so the byte pattern repeats only after 256 positions; parts joined in the wrong
  // order therefore give different bytes.
  for (std::size_t i = 0; i < len; ++i) m.payload.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  Cut cut;
  cut.whole = i2np::Message::serialize_standard(m).value();
  // The added 1 makes the chunks cover the whole message: 300 payload bytes and the 16-byte
  // standard header are 316, so three follow-ons give 316 / 4 + 1 = 80 and parts of 80, 80, 80 and
  // 76 bytes.
  const std::size_t chunk = cut.whole.size() / (follow_ons + 1) + 1;
  // Counts parts, not bytes, so the result has exactly follow_ons + 1 of them. Start and end are
  // both clamped to the message size, which leaves surplus parts of a very short message empty.
  for (std::size_t at = 0; cut.parts.size() <= follow_ons; at += chunk) {
    const std::size_t end = std::min(cut.whole.size(), at + chunk);
    cut.parts.emplace_back(cut.whole.begin() + static_cast<std::ptrdiff_t>(std::min(at, end)),
                           cut.whole.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return cut;
}

// One step: 'F' first fragment of part 0, 'M' middle fragment `number` with part `part`,
// 'L' last fragment.
struct Step {
  char kind;
  std::uint8_t number = 0;
  std::size_t part = 0;
};

// The part indexes in the steps must lie between 0 and follow_ons, since apply looks them up with
// a checked at().
struct Case {
  std::string name;
  std::size_t follow_ons;
  std::vector<Step> steps;
  // Index of the step that completes the message, or -1 when none does.
  int completes_at;
  // Expected take_dropped() after the last step. Fragments still waiting for others count in
  // left_partial instead.
  std::size_t dropped;
  std::size_t left_partial;
};

std::optional<CompletedMessage> apply(Handler& h, const Cut& cut, const Step& s,
                                      const TunnelDeliveryInstructions& di = TunnelDeliveryInstructions::local()) {
  const auto& bytes = cut.parts.at(s.part);
  switch (s.kind) {
    case 'F': return h.first_fragment(kId, di, bytes);
    case 'M': return h.middle_fragment(kId, s.number, bytes);
    default: return h.last_fragment(kId, s.number, bytes);
  }
}

TEST(TunnelFragmentHandler, CompletesOnlyOnTheNumbersOneToLast) {
  // A fragment that arrives after a drop opens a new entry under the same id. In "middle above a
  // known last", number 3 exceeds last 2 and removes the entry (dropped 1), then number 1 waits
  // alone (left 1). With numbers 2 and 3 and last 2, the count of stored fragments equals the last
  // number, so only the check of the highest number keeps them from being assembled.
  const std::vector<Case> cases = {
      {"first then last", 1, {{'F'}, {'L', 1, 1}}, 1, 0, 0},
      {"last then first", 1, {{'L', 1, 1}, {'F'}}, 1, 0, 0},
      {"follow-ons out of order", 3, {{'L', 3, 3}, {'M', 1, 1}, {'F'}, {'M', 2, 2}}, 3, 0, 0},
      {"last before the first", 2, {{'L', 2, 2}, {'M', 1, 1}, {'F'}}, 2, 0, 0},
      {"repeated middle replaces its data", 2, {{'F'}, {'M', 1, 2}, {'M', 1, 1}, {'L', 2, 2}}, 3, 0, 0},
      // Two stored numbers with last 2, but they are 2 and 3: never assembled.
      {"numbers 2 and 3 with last 2", 2, {{'F'}, {'M', 3, 1}, {'L', 2, 2}}, -1, 1, 0},
      {"middle above a known last", 2, {{'F'}, {'L', 2, 2}, {'M', 3, 1}, {'M', 1, 1}}, -1, 1, 1},
      {"numbers 1 and 3 with last 2", 2, {{'M', 1, 1}, {'M', 3, 1}, {'L', 2, 2}}, -1, 1, 0},
      {"a gap stays incomplete", 3, {{'F'}, {'M', 1, 1}, {'L', 3, 3}}, -1, 0, 1},
      {"middle numbered 0 drops the message", 2, {{'F'}, {'M', 1, 1}, {'M', 0, 2}, {'L', 2, 2}}, -1, 1, 1},
      {"last numbered 0 drops the message", 1, {{'F'}, {'L', 0, 1}}, -1, 1, 0},
      {"first fragment alone", 2, {{'F'}}, -1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation sim{1};
    Handler h;
    const auto cut = cut_message(300, c.follow_ons);
    int completed_at = -1;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      auto done = apply(h, cut, c.steps[i]);
      if (!done) continue;
      // Fails if a case completes twice, which comparing only the final index could miss.
      EXPECT_EQ(completed_at, -1);
      completed_at = static_cast<int>(i);
      EXPECT_EQ(done->first.message_id, 4242u);
      // Comparing the full bytes also proves the order and the content: in the repeated-middle
      // case, part 2 left under number 1 would show here.
      EXPECT_EQ(i2np::Message::serialize_standard(done->first).value(), cut.whole);
      EXPECT_EQ(done->second.kind, DeliveryKind::Local);
    }
    EXPECT_EQ(completed_at, c.completes_at);
    EXPECT_EQ(h.take_dropped(), c.dropped);
    EXPECT_EQ(h.partial_messages(), c.left_partial);
    // With no entry left, the byte count must be back at zero; a remainder would eat into the byte
    // cap for good.
    if (c.left_partial == 0) {
      EXPECT_EQ(h.stored_bytes(), 0u);
    }
  }
}

TEST(TunnelFragmentHandler, KeepsDeliveryInstructionsAndForgetsWhatDoesNotParse) {
  Simulation sim{1};
  Handler h;
  std::array<std::uint8_t, 32> gateway{};
  gateway.fill(0xab);
  const auto cut = cut_message(200, 1);
  // The last fragment brings no delivery instructions, so the ones checked below can only come
  // from the first fragment that completes the message.
  EXPECT_FALSE(h.last_fragment(kId, 1, cut.parts[1]));
  auto done = h.first_fragment(kId, TunnelDeliveryInstructions::to_tunnel(99, gateway), cut.parts[0]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->second.kind, DeliveryKind::Tunnel);
  EXPECT_EQ(done->second.tunnel, 99u);
  EXPECT_EQ(done->second.hash, gateway);

  // A first fragment too short for a header: assembled, refused, and the id starts afresh.
  const std::vector<std::uint8_t> junk(5, 0x01);
  EXPECT_FALSE(h.first_fragment(kId, TunnelDeliveryInstructions::local(), junk));
  EXPECT_FALSE(h.last_fragment(kId, 1, junk));
  // The two junk parts make 10 bytes, less than the 16-byte standard header. The entry is erased
  // before parsing, so a failed parse counts one drop and leaves nothing behind.
  EXPECT_EQ(h.take_dropped(), 1u);
  EXPECT_EQ(h.partial_messages(), 0u);
  EXPECT_FALSE(h.last_fragment(kId, 1, cut.parts[1]));
  EXPECT_EQ(h.partial_messages(), 1u);
}

TEST(TunnelFragmentHandler, OverACapTheOldestPartialMessageGoes) {
  Simulation sim{1};
  const auto cut = cut_message(300, 1);
  {
    Handler h;
    // Runs to 32 inclusive, which is 33 ids: the last one finds 32 entries and evicts id 0 before
    // its own is created.
    for (std::uint32_t id = 0; id <= kMaxPartialMessages; ++id) {
      EXPECT_FALSE(h.first_fragment(id, TunnelDeliveryInstructions::local(), cut.parts[0]));
    }
    EXPECT_EQ(h.partial_messages(), kMaxPartialMessages);
    EXPECT_EQ(h.take_dropped(), 1u);
    // Opens a new entry for id 0 and so evicts id 1 as well, which is why the drop count is read
    // before this call.
    EXPECT_FALSE(h.last_fragment(0, 1, cut.parts[1])) << "the oldest was evicted";
    EXPECT_TRUE(h.last_fragment(kMaxPartialMessages, 1, cut.parts[1]));
  }
  {
    Handler h;
    const std::vector<std::uint8_t> big(40'000, 0x11);
    // Six fragments are 240,000 bytes and fit under the cap of 262,144; the seventh makes 280,000,
    // so id 0 goes and 240,000 remain.
    for (std::uint32_t id = 0; id < 7; ++id) EXPECT_FALSE(h.middle_fragment(id, 1, big));
    EXPECT_LE(h.stored_bytes(), kMaxPartialBytes);
    EXPECT_EQ(h.partial_messages(), 6u);
    EXPECT_EQ(h.take_dropped(), 1u);
    // A message whose fragments alone exceed the cap is not kept either.
    const std::vector<std::uint8_t> huge(kMaxPartialBytes + 1, 0x22);
    // The new entry is the youngest, so the six older ones are evicted first. The 262,145 bytes
    // left are still over the cap, and the entry then evicts itself.
    EXPECT_FALSE(h.first_fragment(100, TunnelDeliveryInstructions::local(), huge));
    EXPECT_EQ(h.partial_messages(), 0u);
    EXPECT_EQ(h.stored_bytes(), 0u);
  }
  {
    // Completed ids do not pile up in the expiry queue: the cap holds over a long run.
    Handler h;
    for (std::uint32_t id = 0; id < 10'000; ++id) {
      EXPECT_FALSE(h.first_fragment(id, TunnelDeliveryInstructions::local(), cut.parts[0]));
      ASSERT_TRUE(h.last_fragment(id, 1, cut.parts[1]));
    }
    EXPECT_EQ(h.partial_messages(), 0u);
    // The queue is compacted when a push takes it past 72 ids. Here only the entry just created is
    // live at that moment, so it shrinks to 1 and grows again.
    EXPECT_LE(h.queued_ids(), 2 * kMaxPartialMessages + 8);
  }
}

TEST(TunnelFragmentHandler, ExpiresAtExactlyFortyFiveSecondsAndWakesItsOwner) {
  Simulation sim{1};
  // The owner as an endpoint runs it: drain its channel, then poll the handler.
  auto h = std::make_shared<Handler>();
  auto polls = std::make_shared<int>(0);
  auto [tx, rx] = korvalen_base::task::channel<int>(4);
  sim.spawn(korvalen_base::task::poll_fn([h, polls, rx = std::move(rx)](korvalen_base::task::Context& cx) mutable
                                             -> korvalen_base::task::Poll<korvalen_base::task::Unit> {
    ++*polls;
    // Reading until the channel is pending leaves the waker registered, so that the next send
    // wakes this task.
    while (rx.poll_recv(cx).is_ready()) {
    }
    return h->poll(cx);
  }));
  const auto cut = cut_message(300, 1);
  const auto add_first = [&](std::uint32_t id) {
    EXPECT_FALSE(h->first_fragment(id, TunnelDeliveryInstructions::local(), cut.parts[0]));
    // Storing a fragment wakes nobody. The send makes the owner poll the handler, which arms the
    // expiry timer, and running for 0 s lets that happen without moving the clock.
    EXPECT_FALSE(tx.try_send(0));
    sim.run_for(0s);
  };
  add_first(1);
  sim.run_for(10s);
  add_first(2);
  // Stops at 44.999 s, when id 1 is 1 ms short of its expiry and id 2 is 34.999 s old.
  sim.run_for(35s - 1ms);
  EXPECT_EQ(h->partial_messages(), 2u);
  const int polls_before = *polls;
  sim.run_for(1ms);
  EXPECT_EQ(h->partial_messages(), 1u) << "45 s of age expire, by the timer alone";
  EXPECT_GT(*polls, polls_before);
  EXPECT_EQ(h->take_dropped(), 1u);
  // No send is needed here: the timer armed for id 2 fires at 55 s, and that sweep arms the next
  // one for this entry, created at 45 s and due at 90 s.
  EXPECT_FALSE(h->last_fragment(1, 1, cut.parts[1])) << "an expired id starts afresh";
  sim.run_for(10s - 1ms);
  EXPECT_EQ(h->partial_messages(), 2u);
  sim.run_for(1ms);
  EXPECT_EQ(h->partial_messages(), 1u) << "id 2 expired; the fresh entry for id 1 has its own 45 s";
  sim.run_for(35s);
  EXPECT_EQ(h->partial_messages(), 0u);
  EXPECT_EQ(h->take_dropped(), 2u);
}

}  // namespace
}  // namespace korvalen_core::tunnel
