/*
 * Exercises the routing table with real channels, whose receiving ends the tests hold and read
 * directly. Messages go in through route_local() or send_message() and come out at a tunnel, a
 * listener, the transit channel or the manager channel, or come back inside an error. Identifiers
 * are drawn from a scripted generator, so collisions and the ids used in payloads are known
 * beforehand. Many checks depend on what earlier steps left in a queue, so the order of statements
 * within a test matters.
 */
#include "korvalen-core/tunnel/routing_table.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::tunnel {
namespace {

using i2np::MessageType;
using korvalen_base::log::CaptureLogs;
using korvalen_base::task::Unit;
using Cases = error::detail::RoutingErrorCases;

// A generator that replays a script, so collisions can be forced.
std::deque<std::uint64_t> g_script;
// Each draw uses up one value, so a test must load at least as many as the table will ask for,
// counting the draws lost to collisions.
std::uint64_t scripted() {
  const auto v = g_script.front();
  g_script.pop_front();
  return v;
}

primitives::RouterId router_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> hash{};
  hash.fill(byte);
  return primitives::RouterId::from(hash);
}

i2np::Message message(MessageType type, std::uint32_t id, std::vector<std::uint8_t> payload) {
  i2np::Message m;
  m.message_type = type;
  m.message_id = id;
  m.expiration = std::chrono::seconds(1'700'000'000);
  m.payload = std::move(payload);
  return m;
}

// The tunnel id fills the first four bytes, highest byte first: 1234 becomes 0, 0, 4, 210. The
// rest is filler, and len must be at least 4.
std::vector<std::uint8_t> tunnel_data(std::uint32_t tunnel, std::size_t len = 1028) {
  std::vector<std::uint8_t> p(len, 0xab);
  p[0] = tunnel >> 24;
  p[1] = tunnel >> 16;
  p[2] = tunnel >> 8;
  p[3] = tunnel;
  return p;
}

// Builds a four-byte tunnel id, a two-byte length and the body. The declared length and the real
// one are separate so that a test can make them disagree.
std::vector<std::uint8_t> gateway(std::uint32_t tunnel, std::uint16_t declared, std::size_t actual) {
  std::vector<std::uint8_t> p = {std::uint8_t(tunnel >> 24), std::uint8_t(tunnel >> 16), std::uint8_t(tunnel >> 8),
                                 std::uint8_t(tunnel), std::uint8_t(declared >> 8), std::uint8_t(declared)};
  p.resize(6 + actual, 0x11);
  return p;
}

std::vector<std::uint8_t> short_form(const i2np::Message& m) { return i2np::Message::serialize_short(m).value(); }

// True only for a failure that holds exactly this error case; a success gives false instead of
// touching the error.
template <class Case>
bool is(const RoutingResult& r) {
  return !r.ok() && std::holds_alternative<Case>(r.error().value());
}

// Members are initialised in the order they are declared, so table has to stay last: it is built
// from the address and the two senders above it. Both channels hold four messages, and their
// receivers stay here for the tests to read.
struct Table {
  primitives::RouterId local = router_of(1);
  std::pair<ManagerSender, ManagerReceiver> manager = korvalen_base::task::channel<TunnelManagerMessage>(4);
  std::pair<MessageSender, MessageReceiver> transit = korvalen_base::task::channel<i2np::Message>(4);
  TunnelRoutingTable table{local, manager.first, transit.first};
};

TEST(RoutingTable, DrawsFreshIdsAndRefusesTakenOnes) {
  Table t;
  // The first insert takes one 0. The second draws 0 twice, finds it taken both times and settles
  // on 9.
  g_script = {0, 0, 0, 9};
  auto [first, rx1] = t.table.insert_tunnel(kTunnelChannelCapacity, scripted);
  EXPECT_EQ(first.value(), 0u);  // zero is an id like any other
  auto [second, rx2] = t.table.insert_tunnel(kTunnelChannelCapacity, scripted);
  EXPECT_EQ(second.value(), 9u);  // 0 was drawn twice more and skipped
  auto taken = t.table.try_insert_tunnel(ids::TunnelId(9));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(std::get<Cases::TunnelExists>(taken.error().value()).tunnel_id, ids::TunnelId(9));
  t.table.remove_tunnel(ids::TunnelId(9));
  t.table.remove_tunnel(ids::TunnelId(12345));  // absent: nothing
  // The id is free again as soon as it is removed, even though rx2, its old receiver, is still
  // alive.
  EXPECT_TRUE(t.table.try_insert_tunnel(ids::TunnelId(9)).ok());

  // The first listener takes 4; the second draws 4 again, skips it and gets 6.
  g_script = {4, 4, 6};
  auto [l1, lrx1] = t.table.insert_listener(scripted);
  auto [l2, lrx2] = t.table.insert_listener(scripted);
  EXPECT_EQ(l1.value(), 4u);
  EXPECT_EQ(l2.value(), 6u);
  t.table.remove_listener(l2);
  // Removing the listener drops its sending half, which the receiver sees as a cancelled channel.
  EXPECT_TRUE(lrx2.is_terminated());  // cancelled
  t.table.remove_listener(ids::MessageId(777));
}

// A transit tunnel's channel holds at most 64 messages and at most kTunnelChannelBytes: a full
// channel of the largest gateway messages would otherwise hold 4 MiB. A refused message comes
// back as ChannelFull; each message read frees its bytes again.
TEST(RoutingTable, TransitTunnelChannelIsBoundedByBytesAsWellAsSlots) {
  struct Case {
    const char* name;
    MessageType type;
    std::size_t payload;
    std::size_t fits;
  };
  // Each gateway payload has a six-byte header. Two of 60,006 bytes make 120,012 and a third would
  // make 180,018; seven of 16,390 bytes make 114,730 and an eighth would make 131,120. By contrast
  // 64 tunnel data payloads come to only 65,792 bytes, so there the slots run out first.
  const Case cases[] = {
      {"tunnel data: the slots bind", MessageType::TunnelData, 1028, kTunnelChannelCapacity},
      {"60 KB gateway messages: the bytes bind", MessageType::TunnelGateway, 60'000, 2},
      {"16 KB gateway messages", MessageType::TunnelGateway, 16'384, 7},
  };
  // The receiver is polled by hand with a waker that does nothing, so no executor is needed.
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    auto inserted = t.table.try_insert_tunnel(ids::TunnelId(5));
    ASSERT_TRUE(inserted.ok());
    auto rx = std::move(inserted).value();
    auto make = [&](std::uint32_t id) {
      return message(c.type, id,
                     c.type == MessageType::TunnelData ? tunnel_data(5, c.payload)
                                                       : gateway(5, static_cast<std::uint16_t>(c.payload), c.payload));
    };
    // Counts up to the first refusal. The counter doubles as the message id, so the queue holds
    // ids 0 to sent - 1 and the refused one is not among them.
    std::uint32_t sent = 0;
    while (t.table.route_local(make(sent)).ok()) ++sent;
    EXPECT_EQ(sent, c.fits);
    EXPECT_LE(rx.queued_bytes(), kTunnelChannelBytes);
    EXPECT_TRUE(is<Cases::ChannelFull>(t.table.route_local(make(1000))));

    // One read makes room for one more, no more.
    auto first = rx.poll_recv(cx);
    ASSERT_TRUE(first.is_ready() && first->has_value());
    // Id 0 shows that the oldest message is read first.
    EXPECT_EQ((*first)->message_id, 0u);
    EXPECT_TRUE(t.table.route_local(make(sent)).ok());
    EXPECT_TRUE(is<Cases::ChannelFull>(t.table.route_local(make(1001))));
    // One read and one send leave the queue as full as before, so exactly c.fits reads empty it
    // and the byte count must return to zero.
    for (std::size_t i = 0; i < c.fits; ++i) {
      auto next = rx.poll_recv(cx);
      ASSERT_TRUE(next.is_ready() && next->has_value());
    }
    EXPECT_EQ(rx.queued_bytes(), 0u);
  }

  // The router's own tunnels keep their slot bound alone.
  Table t;
  g_script = {3};
  auto [own, own_rx] = t.table.insert_tunnel(4, scripted);
  // Four payloads of 60,006 bytes make 240,024 bytes, twice what the transit tunnel above
  // accepted, and all of them fit.
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(t.table.route_local(message(MessageType::TunnelGateway, i, gateway(3, 60'000, 60'000))).ok());
  }
  EXPECT_EQ(own_rx.len(), 4u);
}

// One table of inputs to route_local and what each must come to.
TEST(RoutingTable, RouteLocalOutcomes) {
  Table t;
  g_script = {7, 8};
  auto [tunnel, tunnel_rx] = t.table.insert_tunnel(kTunnelChannelCapacity, scripted);
  auto [zero_hop, zero_hop_rx] = t.table.insert_tunnel(kZeroHopTunnelCapacity, scripted);
  ASSERT_EQ(tunnel.value(), 7u);

  // Names where a message must end up. Tunnel and ZeroHop both mean success; they are separate
  // because the check reads the message back for the first and leaves it queued for the second.
  enum class Outcome { Tunnel, ZeroHop, Transit, Parse, NotFound, Full };
  struct Case {
    const char* name;
    i2np::Message message;
    Outcome outcome;
  };
  // The cases share one table and run in order, so they depend on each other: the second gateway
  // message is refused only because the first still sits in the single slot.
  std::vector<Case> cases;
  cases.push_back({"tunnel data of 1,028 bytes", message(MessageType::TunnelData, 1, tunnel_data(7)), Outcome::Tunnel});
  cases.push_back({"longer tunnel data", message(MessageType::TunnelData, 2, tunnel_data(7, 1100)), Outcome::Tunnel});
  // One byte below the shortest tunnel data accepted; the longer message above shows that 1,028 is
  // a minimum and not an exact size.
  cases.push_back({"tunnel data of 1,027 bytes", message(MessageType::TunnelData, 3, tunnel_data(7, 1027)), Outcome::Parse});
  cases.push_back({"unregistered tunnel", message(MessageType::TunnelData, 4, tunnel_data(99)), Outcome::NotFound});
  cases.push_back({"gateway that fits", message(MessageType::TunnelGateway, 5, gateway(8, 10, 10)), Outcome::ZeroHop});
  cases.push_back({"second gateway, one slot", message(MessageType::TunnelGateway, 6, gateway(8, 3, 3)), Outcome::Full});
  // Eleven bytes are declared but ten follow. The next case stops after five bytes, short of the
  // six-byte header.
  cases.push_back({"gateway past its end", message(MessageType::TunnelGateway, 7, gateway(8, 11, 10)), Outcome::Parse});
  cases.push_back({"gateway header cut", message(MessageType::TunnelGateway, 8, {0, 0, 0, 8, 0}), Outcome::Parse});
  // No listener waits for ids 9 and 10, so these build messages fall through to the transit
  // channel.
  cases.push_back({"unclaimed build reply", message(MessageType::OutboundTunnelBuildReply, 9, {1}), Outcome::Transit});
  cases.push_back({"unclaimed tunnel build", message(MessageType::TunnelBuild, 10, {1}), Outcome::Transit});

  CaptureLogs logs;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved before the message is moved away, for comparison with what arrives or is handed back.
    const auto id = c.message.message_id;
    auto result = t.table.route_local(std::move(c.message));
    switch (c.outcome) {
      case Outcome::Tunnel:
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(tunnel_rx.try_recv().value().message_id, id);
        break;
      case Outcome::ZeroHop:
        ASSERT_TRUE(result.ok());
        // Deliberately not read here: the message keeps the slot taken for the next case and is
        // drained at the end of the test.
        break;
      case Outcome::Transit:
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(t.transit.second.try_recv().value().message_id, id);
        break;
      case Outcome::Parse:
        EXPECT_TRUE(is<Cases::FailedToParseRoute>(result));
        break;
      case Outcome::NotFound: {
        ASSERT_TRUE(is<Cases::RouteNotFound>(result));
        const auto& nf = std::get<Cases::RouteNotFound>(result.error().value());
        EXPECT_EQ(nf.route, error::RouteKind(ids::TunnelId(99)));
        // The error carries the undelivered message, so a caller can still use it after giving it
        // up.
        EXPECT_EQ(nf.message.message()->message_id, id);
        break;
      }
      case Outcome::Full:
        ASSERT_TRUE(is<Cases::ChannelFull>(result));
        EXPECT_EQ(std::get<Cases::ChannelFull>(result.error().value()).message.message()->message_id, id);
        break;
    }
  }
  EXPECT_TRUE(logs.events().empty());  // a full channel is not logged

  // Closed tunnel channel: warned and handed back.
  { auto drop = std::move(tunnel_rx); }
  // The tunnel is still registered, so the result is ChannelClosed and not RouteNotFound.
  EXPECT_TRUE(is<Cases::ChannelClosed>(t.table.route_local(message(MessageType::TunnelData, 11, tunnel_data(7)))));
  EXPECT_TRUE(logs.contains("tunnel exist in the routing table but is closed"));

  // After removal the queued message is still drained, then the channel ends.
  t.table.remove_tunnel(zero_hop);
  EXPECT_TRUE(zero_hop_rx.try_recv().ok());
  // With the table's sender gone and the one message read, nothing more can arrive.
  EXPECT_FALSE(zero_hop_rx.try_recv().ok());
}

// Listeners are matched by message id and used once: the first match removes the entry, and a
// later message with the same id goes to the transit channel like an unclaimed one.
TEST(RoutingTable, ListenerTakesTheFirstMessageOnly) {
  Table t;
  g_script = {42, 43};
  auto [id, rx] = t.table.insert_listener(scripted);
  ASSERT_TRUE(t.table.route_local(message(MessageType::VariableTunnelBuild, 42, {1})).ok());
  EXPECT_EQ(rx.try_recv()->message_type, MessageType::VariableTunnelBuild);
  EXPECT_TRUE(t.transit.second.is_empty());
  ASSERT_TRUE(t.table.route_local(message(MessageType::VariableTunnelBuild, 42, {1})).ok());
  EXPECT_EQ(t.transit.second.try_recv().value().message_id, 42u);

  // A listener whose receiver is gone is consumed anyway.
  CaptureLogs logs;
  auto [gone, gone_rx] = t.table.insert_listener(scripted);
  { auto drop = std::move(gone_rx); }
  EXPECT_TRUE(is<Cases::ChannelClosed>(t.table.route_local(message(MessageType::ShortTunnelBuild, 43, {1}))));
  EXPECT_TRUE(logs.contains("listener exist in the routing table but is closed"));
  // Sending the same id again succeeds through transit, which proves that the failed delivery
  // removed the listener too.
  ASSERT_TRUE(t.table.route_local(message(MessageType::ShortTunnelBuild, 43, {1})).ok());
  EXPECT_EQ(t.transit.second.try_recv().value().message_id, 43u);
}

TEST(RoutingTable, SendsToOtherRoutersAndToSelf) {
  Table t;
  const auto remote = router_of(2);
  // send_message() takes serialised bytes in the short form, not a Message; id 5 is what the
  // checks below look for.
  const auto garlic = short_form(message(MessageType::Garlic, 5, {1, 2, 3}));

  ASSERT_TRUE(t.table.send_message(remote, garlic).ok());
  auto item = t.manager.second.try_recv().value();
  auto& plain = std::get<TunnelManagerMessage::RouterDelivery>(item.value);
  EXPECT_EQ(plain.router_id, remote);
  // For another router the bytes are passed on unchanged.
  EXPECT_EQ(plain.message, garlic);

  {
    CaptureLogs logs;
    const auto self_copy = router_of(1);  // a separate copy that compares equal is the local router
    ASSERT_TRUE(t.table.send_message(self_copy, garlic).ok());
    // For the local router the bytes are parsed first, so the manager receives a Message and not a
    // RouterDelivery.
    auto local = std::get<TunnelManagerMessage::Message>(t.manager.second.try_recv().value().value);
    EXPECT_EQ(local.message.message_id, 5u);
    auto event = logs.find("received non-tunnel message, route to `TunnelManager`");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, korvalen_base::log::Level::Debug);
  }
  {
    CaptureLogs logs;
    auto [feedback, feedback_rx] = korvalen_base::task::oneshot<Unit>();
    ASSERT_TRUE(t.table.send_message_with_feedback(t.local, garlic, std::move(feedback)).ok());
    EXPECT_TRUE(feedback_rx.try_recv().has_value());
    // The same event is logged at Info when feedback is asked for and at Debug without it.
    EXPECT_EQ(logs.find("received non-tunnel message, route to `TunnelManager`")->level,
              korvalen_base::log::Level::Info);
    (void)t.manager.second.try_recv();
  }
  {
    // Answered before routing, even when routing then fails.
    auto [feedback, feedback_rx] = korvalen_base::task::oneshot<Unit>();
    // Tunnel 1234 is not registered, so routing has to fail after the feedback was given.
    const auto data = short_form(message(MessageType::TunnelData, 6, tunnel_data(1234)));
    EXPECT_TRUE(is<Cases::RouteNotFound>(t.table.send_message_with_feedback(t.local, data, std::move(feedback))));
    EXPECT_TRUE(feedback_rx.try_recv().has_value());
  }
  {
    // Bytes that do not parse are dropped with an error, locally and never for remote ones.
    EXPECT_TRUE(is<Cases::FailedToParseRoute>(t.table.send_message(t.local, {0, 1, 2})));
  }
  {
    // A full manager channel: the feedback is cancelled and the message handed back.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(t.table.send_message(remote, garlic).ok());
    auto [feedback, feedback_rx] = korvalen_base::task::oneshot<Unit>();
    auto result = t.table.send_message_with_feedback(remote, garlic, std::move(feedback));
    ASSERT_TRUE(is<Cases::ChannelFull>(result));
    EXPECT_EQ(std::get<Cases::ChannelFull>(result.error().value()).message.message()->message_id, 5u);
    // Terminated and without a value means cancelled: the sender can tell this from the answered
    // feedback in the blocks above.
    EXPECT_TRUE(feedback_rx.is_terminated());
    EXPECT_FALSE(feedback_rx.try_recv().has_value());
  }
}

}  // namespace
}  // namespace korvalen_core::tunnel
