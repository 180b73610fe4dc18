// Two local destinations talk through test pools: what one hands its pool arrives at the other
// as an inbound tunnel message. A finds B by a lookup, B learns A from A's first message; they
// exchange numbered 1 KiB messages both ways through the handshake into established sessions,
// and through DH ratchets when the destinations start NextKey early. B then comes back under the
// same keys with a new lease set and no sessions: A, told that B left a message unanswered, looks
// B up again and, once B has been silent long enough, greets it with a new session.

#include <gtest/gtest.h>

#include <map>

#include "korvalen-core/destination/local/tests/fixture.hpp"

namespace korvalen_core::destination {
namespace {

using namespace testing;
using korvalen_runtime::sim::Simulation;

struct World {
  Simulation sim{47};
  World() { sim.set_wall_clock_start(std::chrono::seconds(kWallStart)); }
};

std::vector<std::uint8_t> numbered(std::uint32_t n, std::uint8_t from) {
  std::vector<std::uint8_t> payload(1024, from);
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return payload;
}

std::uint32_t number_of(const std::vector<std::uint8_t>& payload) {
  return std::uint32_t{payload[0]} << 24 | std::uint32_t{payload[1]} << 16 | std::uint32_t{payload[2]} << 8 |
         payload[3];
}

// Moves what `from` handed its pool into `to`'s pool as inbound messages, a pool channel's worth
// at a time. Returns how many went.
std::size_t relay(World& world, Harness& from, Harness& to) {
  std::size_t moved = 0;
  for (auto& sent : from.pool.take_sent()) {
    const auto* delivery = std::get_if<tunnel::pool::TunnelPoolMessage::TunnelDelivery>(&sent.value);
    EXPECT_NE(delivery, nullptr);
    if (!delivery) continue;
    EXPECT_EQ(delivery->router_id, router(0xaa));  // the gateway of the other's lease
    auto message = i2np::Message::parse_standard(delivery->message);
    EXPECT_TRUE(message);
    EXPECT_EQ(message->message_type, i2np::MessageType::Garlic);
    to.pool.push_message(std::move(*message));
    if (++moved % 32 == 0) world.sim.run_for(1ms);
  }
  return moved;
}

// Every payload of `events` by its number; each number once.
void collect(Harness& at, std::uint8_t from, std::map<std::uint32_t, int>& arrived) {
  for (auto& messages : at.take_events<DestinationEvent::Messages>()) {
    for (const auto& payload : messages.messages) {
      ASSERT_EQ(payload.size(), 1024u);
      const auto n = number_of(payload);
      EXPECT_EQ(payload, numbered(n, from)) << n;
      ++arrived[n];
    }
  }
}

struct RatchetCase {
  const char* name;
  std::uint16_t next_key_start;
  // The least tag set id each direction's send and receive tag sets reach after 300 messages.
  std::uint16_t min_tag_set_id;
  std::uint16_t max_tag_set_id;
};

void exchange(const RatchetCase& c);

TEST(DestinationExchange, TwoDestinationsTalkBothWaysThroughTheirPools) {
  // The destination's NextKey start reaches its sessions: from index 40 on, 300 messages each
  // way move both directions through several DH ratchets; at the default start, through none.
  const RatchetCase cases[] = {
      {"default start", session::kDefaultNextKeyStart, 0, 0},
      {"start at 40", 40, 4, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exchange(c);
  }
}

void exchange(const RatchetCase& c) {
  World world;
  Harness a(world.sim, Options{.next_key_start = c.next_key_start});
  Harness b(world.sim, Options{.next_key_start = c.next_key_start});

  ASSERT_EQ(a.destination->query_lease_set(b.id()), LeaseSetStatus::NotFound);
  world.sim.run_for(1ms);
  auto queries = a.netdb.take_lease_set_queries();
  ASSERT_EQ(queries.size(), 1u);
  (void)queries[0].tx.send(
      primitives::LeaseSet2::parse<SimRuntime>(b.identity.lease_set_bytes({lease(0xaa, 1, wall_now() + 600s)}))->value);
  world.sim.run_for(1ms);
  ASSERT_EQ(a.take_events<DestinationEvent::LeaseSetFound>().size(), 1u);

  constexpr std::uint32_t kEach = 300;
  std::map<std::uint32_t, int> at_a;
  std::map<std::uint32_t, int> at_b;
  // A speaks first (NewSession); B answers only once it has heard from A.
  ASSERT_TRUE(a.destination->send_message(MessageTarget::destination(b.id()), numbered(0, 'a')).ok());
  relay(world, a, b);
  world.sim.run_for(1ms);
  collect(b, 'a', at_b);
  ASSERT_EQ(at_b.size(), 1u);
  ASSERT_NE(b.destination->remote(a.id()), nullptr);  // A's lease set came with its first message

  for (std::uint32_t n = 0; n < kEach; ++n) {
    if (n > 0) {
      ASSERT_TRUE(a.destination->send_message(MessageTarget::destination(b.id()), numbered(n, 'a')).ok());
    }
    ASSERT_TRUE(b.destination->send_message(MessageTarget::destination(a.id()), numbered(n, 'b')).ok());
    relay(world, a, b);
    relay(world, b, a);
    world.sim.run_for(1ms);
    collect(a, 'b', at_a);
    collect(b, 'a', at_b);
  }
  // Acknowledgements and whatever the session managers still owe.
  for (int round = 0; round < 5; ++round) {
    world.sim.run_for(2s);
    relay(world, a, b);
    relay(world, b, a);
    world.sim.run_for(1ms);
    collect(a, 'b', at_a);
    collect(b, 'a', at_b);
  }

  EXPECT_EQ(at_a.size(), kEach);
  EXPECT_EQ(at_b.size(), kEach);
  for (const auto& [n, times] : at_a) EXPECT_EQ(times, 1) << "at A: " << n;
  for (const auto& [n, times] : at_b) EXPECT_EQ(times, 1) << "at B: " << n;
  const auto* at_a_session = a.destination->session_manager().active_session(b.id());
  const auto* at_b_session = b.destination->session_manager().active_session(a.id());
  ASSERT_NE(at_a_session, nullptr);
  ASSERT_NE(at_b_session, nullptr);
  for (const auto* session : {at_a_session, at_b_session}) {
    for (const auto* tag_set : {&session->session.send_tag_set(), &session->session.receive_tag_set()}) {
      EXPECT_GE(tag_set->tag_set_id(), c.min_tag_set_id);
      EXPECT_LE(tag_set->tag_set_id(), c.max_tag_set_id);
    }
  }
  EXPECT_TRUE(a.take_events<DestinationEvent::SessionTerminated>().empty());
  EXPECT_TRUE(b.take_events<DestinationEvent::SessionTerminated>().empty());
  EXPECT_EQ(a.destination->counters().rejected_messages, 0u);
  EXPECT_EQ(b.destination->counters().rejected_messages, 0u);
  EXPECT_FALSE(a.ended);
  EXPECT_FALSE(b.ended);

  // An ended session reaches the owner as its own event at the next poll.
  a.destination->session_manager().remove_session(b.id());
  a.pool.push_event(tunnel::pool::TunnelPoolEvent::InboundTunnelExpired{primitives::TunnelId(1)});
  world.sim.run_for(1ms);
  auto terminated = a.take_events<DestinationEvent::SessionTerminated>();
  ASSERT_EQ(terminated.size(), 1u);
  EXPECT_EQ(terminated[0].destination_id, b.id());
}

// A's lookup of `remote` answered with `lease_set`; false when no lookup was asked for.
bool answer_lookup(World& world, Harness& a, primitives::LeaseSet2 lease_set) {
  world.sim.run_for(1ms);
  auto queries = a.netdb.take_lease_set_queries();
  if (queries.size() != 1u) return false;
  (void)queries[0].tx.send(std::move(lease_set));
  world.sim.run_for(1ms);
  return a.take_events<DestinationEvent::LeaseSetFound>().size() == 1u;
}

TEST(DestinationExchange, RemoteBackUnderTheSameKeysIsLookedUpAgainAndGreetedAnew) {
  World world;
  Harness a(world.sim);
  auto b = std::make_unique<Harness>(world.sim);
  const auto b_id = b->id();
  ASSERT_EQ(a.destination->query_lease_set(b_id), LeaseSetStatus::NotFound);
  ASSERT_TRUE(answer_lookup(world, a, b->identity.lease_set({lease(0xaa, 1, wall_now() + 600s)})));
  std::map<std::uint32_t, int> at_a;
  std::map<std::uint32_t, int> at_b;
  // Two rounds: A's session is established once it sends after B's reply.
  for (std::uint32_t n = 0; n < 2; ++n) {
    ASSERT_TRUE(a.destination->send_message(MessageTarget::destination(b_id), numbered(n, 'a')).ok());
    relay(world, a, *b);
    world.sim.run_for(1ms);
    ASSERT_TRUE(b->destination->send_message(MessageTarget::destination(a.id()), numbered(n, 'b')).ok());
    relay(world, *b, a);
    world.sim.run_for(1ms);
  }
  collect(a, 'b', at_a);
  collect(*b, 'a', at_b);
  ASSERT_EQ(at_a.size(), 2u);
  ASSERT_EQ(at_b.size(), 2u);
  ASSERT_NE(a.destination->session_manager().active_session(b_id), nullptr);
  at_b.clear();

  // B comes back with its keys alone: a new lease set over a new tunnel, no sessions.
  const Identity keys = b->identity;
  world.sim.run_for(5s);
  b = std::make_unique<Harness>(world.sim, keys, Options{});
  const auto restarted = b->identity.lease_set({lease(0xaa, 2, wall_now() + 600s)});
  world.sim.run_for(1s);

  // What A sends on its old session is lost at the new B.
  ASSERT_EQ(a.destination->query_lease_set(b_id), LeaseSetStatus::Found);
  ASSERT_TRUE(a.destination->send_message(MessageTarget::destination(b_id), numbered(2, 'a')).ok());
  relay(world, a, *b);
  world.sim.run_for(1ms);
  collect(*b, 'a', at_b);
  EXPECT_TRUE(at_b.empty());

  // Unanswered while B spoke 6 s ago: looked up again, the session kept.
  a.destination->on_remote_unanswered(b_id, 30s);
  EXPECT_EQ(a.destination->query_lease_set(b_id), LeaseSetStatus::NotFound);
  EXPECT_EQ(a.destination->query_lease_set(b_id), LeaseSetStatus::Pending);
  EXPECT_TRUE(a.destination->routing_path_manager().remote_leases(b_id).empty());
  ASSERT_TRUE(answer_lookup(world, a, restarted));
  EXPECT_EQ(a.destination->query_lease_set(b_id), LeaseSetStatus::Found);
  EXPECT_EQ(a.destination->lease_set(b_id).leases.at(0).tunnel_id, primitives::TunnelId(2));
  const auto paths = a.destination->routing_path_manager().remote_leases(b_id);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].tunnel_id, primitives::TunnelId(2));
  EXPECT_NE(a.destination->session_manager().active_session(b_id), nullptr);

  // Unanswered again once B has been silent for 30 s: the next message starts a new session,
  // which the new B opens.
  world.sim.run_for(30s);
  a.destination->on_remote_unanswered(b_id, 30s);
  EXPECT_EQ(a.destination->session_manager().active_session(b_id), nullptr);
  EXPECT_TRUE(a.take_events<DestinationEvent::SessionTerminated>().empty());
  EXPECT_EQ(a.destination->query_lease_set(b_id), LeaseSetStatus::NotFound);
  ASSERT_TRUE(answer_lookup(world, a, restarted));
  ASSERT_TRUE(a.destination->send_message(MessageTarget::destination(b_id), numbered(3, 'a')).ok());
  relay(world, a, *b);
  world.sim.run_for(1ms);
  collect(*b, 'a', at_b);
  EXPECT_EQ(at_b.size(), 1u);
  EXPECT_TRUE(at_b.contains(3));
  ASSERT_TRUE(b->destination->send_message(MessageTarget::destination(a.id()), numbered(2, 'b')).ok());
  relay(world, *b, a);
  world.sim.run_for(1ms);
  collect(a, 'b', at_a);
  EXPECT_TRUE(at_a.contains(2));
  EXPECT_FALSE(a.ended);
}

}  // namespace
}  // namespace korvalen_core::destination
