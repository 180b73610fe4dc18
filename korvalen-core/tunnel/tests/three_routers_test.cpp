// Three real routers on simulated hosts (A, B, C), real NTCP2 between them: what the tunnel
// switchboard sends to a router it is not connected to, and what a garlic message to a router's
// key makes that router deliver.
#include <gtest/gtest.h>

#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/i2np/message_type.hpp"
#include "korvalen-core/i2np/tunnel_gateway.hpp"
#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-core/tunnel/testing/garlic_writer.hpp"
#include "korvalen-core/tunnel/testing/sim_routers.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::tunnel {
namespace {

using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;
using korvalen_base::task::Duration;
using testing::SimRouters;
using R = SimRouters::R;

// Host indexes in SimRouters; each test starts three routers, so 0 to 2 are in range.
constexpr std::size_t A = 0, B = 1, C = 2;

// `expiration` is a point in time since the epoch, not a lifetime, so callers add theirs to the
// clock they read on a host.
std::vector<std::uint8_t> short_form(i2np::MessageType type, std::uint32_t id, Duration expiration,
                                     std::vector<std::uint8_t> payload) {
  i2np::Message m;
  m.message_type = type;
  m.message_id = id;
  m.expiration = expiration;
  m.payload = std::move(payload);
  return i2np::Message::serialize_short(std::move(m)).value();
}

// A TunnelGateway payload for `tunnel` wrapping `body` as its message.
std::vector<std::uint8_t> gateway_payload(ids::TunnelId tunnel, std::vector<std::uint8_t> body) {
  const auto id = tunnel.value();
  // Four bytes of tunnel id and two of body length, both big-endian, then the body. A 20-byte body
  // gives the length bytes 00 14 and 26 bytes in all. The length keeps 16 bits, so `body` must
  // stay below 65536 bytes.
  std::vector<std::uint8_t> out = {std::uint8_t(id >> 24), std::uint8_t(id >> 16), std::uint8_t(id >> 8),
                                   std::uint8_t(id), std::uint8_t(body.size() >> 8), std::uint8_t(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Counts `name` on router i, zero when it was never touched.
std::uint64_t counter(SimRouters& net, std::size_t i, std::string_view name) {
  return net.metrics(i).counter_value(name).value_or(0);
}

// Polls a one-shot once: nullopt while pending, else whether it carried a value.
template <class T>
std::optional<bool> outcome(SimRouters& net, std::size_t host, korvalen_base::task::OneshotReceiver<T>& rx) {
  // There are three outcomes: empty while pending, true once a value was sent, false when the
  // one-shot ended without one. Callers must tell empty from false, since an optional holding
  // false still tests as true.
  std::optional<bool> result;
  net.on(host, [&](korvalen_base::task::Context& cx) {
    auto polled = rx.poll(cx);
    if (polled.is_ready()) result = polled.take().has_value();
  });
  return result;
}

// Both messages are sent before simulated time moves on, so the second finds the dial started by
// the first still under way. Message ids show the order at B, the one-shots show what A reports
// back, and the captured log shows that one dial served both.
TEST(ThreeRouters, MessagesForARouterBeingDialedAreFlushedInOrderWithTheirFeedback) {
  CaptureLogs logs;
  SimRouters net(3);
  ASSERT_TRUE(net.started(A) && net.started(B) && net.started(C));
  // The clock is read in A's context, as A is the sender whose messages get their expiration from
  // it.
  const auto now = [&] {
    Duration t{};
    net.on(A, [&](auto&) { t = R::time_since_epoch(); });
    return t;
  }();

  // B's end: a registered tunnel that receives TunnelGateway messages in arrival order.
  std::optional<std::pair<ids::TunnelId, MessageReceiver>> tunnel;
  // The tunnel id is drawn at random on insertion, so the messages below can be addressed only
  // after this step.
  net.on(B, [&](auto&) { tunnel = net.routing_table(B).insert_tunnel(kTunnelChannelCapacity, &R::random_u64); });
  ASSERT_TRUE(tunnel);

  std::vector<FeedbackReceiver> feedback;
  net.on(A, [&](auto&) {
    // Gives message ids 101 and 102, with bodies of twenty 1s and twenty 2s. B's side compares
    // just the ids.
    for (std::uint8_t n : {1, 2}) {
      auto [tx, rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
      const auto bytes = short_form(i2np::MessageType::TunnelGateway, 100 + n, now + 30s,
                                    gateway_payload(tunnel->first, std::vector<std::uint8_t>(20, n)));
      ASSERT_TRUE(net.routing_table(A).send_message_with_feedback(net.router_id(B), bytes, std::move(tx)).ok());
      feedback.push_back(std::move(rx));
    }
  });
  // This asserts that the optional is empty, so feedback cancelled too early would fail here as
  // well as feedback already sent.
  EXPECT_FALSE(outcome(net, A, feedback[0]));
  EXPECT_FALSE(outcome(net, A, feedback[1]));

  // Ten seconds leave time for the dial and the flush while staying inside the messages' 30-second
  // expiration.
  net.sim.run_for(10s);
  EXPECT_EQ(outcome(net, A, feedback[0]), std::optional<bool>(true));
  EXPECT_EQ(outcome(net, A, feedback[1]), std::optional<bool>(true));
  std::vector<std::uint32_t> arrived;
  net.on(B, [&](auto& cx) {
    // Drains what is queued: a pending poll means nothing is left for now, an empty value that the
    // channel has ended.
    for (;;) {
      auto next = tunnel->second.poll_recv(cx);
      if (next.is_pending()) break;
      auto message = next.take();
      if (!message) break;
      arrived.push_back(message->message_id);
    }
  });
  EXPECT_EQ(arrived, (std::vector<std::uint32_t>{101, 102}));
  // One dial: the manager starts it for the first message and buffers the second.
  std::size_t dials = 0, buffered = 0;
  // The target and router id filter keeps out events about other peers. Each comparison adds 0 or
  // 1 to its tally.
  for (const auto& e : logs.events()) {
    if (e.target != "korvalen::tunnel" || e.field("router_id") != net.router_id(B).to_string()) continue;
    dials += e.message == "start dialing router";
    buffered += e.message == "router is being dialed, buffer message";
  }
  EXPECT_EQ(dials, 1u);
  EXPECT_EQ(buffered, 1u);
  // This message is counted with no router filter, so a dial to another peer during the capture
  // would fail the check too.
  EXPECT_EQ(logs.count("start dialing remote peer"), 1u);

  EXPECT_EQ(counter(net, A, metrics::kDroppedSendCount), 0u);
}

// All 100 sends happen before time advances, so they meet one unfinished dial. The buffer takes 64
// and the other 36 are dropped at once, which shows in both the counter and the feedback.
TEST(ThreeRouters, ASilentRouterCancelsTheBufferedFeedbackAndTheBufferIsCapped) {
  SimRouters net(3);
  ASSERT_TRUE(net.started(A) && net.started(C));
  // C goes quiet only after its start was checked, so A's dial stays unanswered instead of
  // completing.
  net.host(C).stop_answering();

  std::vector<FeedbackReceiver> feedback;
  net.on(A, [&](auto&) {
    for (std::uint32_t n = 0; n < 100; ++n) {
      auto [tx, rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
      // The send's result is ignored on purpose, since sends past the cap are expected here; the
      // feedback and the counter tell what became of each message.
      const auto bytes = short_form(i2np::MessageType::Data, 1000 + n, R::time_since_epoch() + 30s, {1, 2, 3});
      (void)net.routing_table(A).send_message_with_feedback(net.router_id(C), bytes, std::move(tx));
      feedback.push_back(std::move(rx));
    }
  });
  // One second is short enough for the dial to be still waiting, so the 64 buffered messages read
  // as pending.
  net.sim.run_for(1s);
  EXPECT_EQ(counter(net, A, metrics::kDroppedSendCount), 36u);
  std::size_t pending = 0, cancelled = 0;
  // A feedback that reads as sent enters neither tally. As 64 + 36 = 100, the two checks together
  // also prove that nothing was sent.
  for (auto& rx : feedback) {
    const auto o = outcome(net, A, rx);
    if (!o) ++pending;
    else if (!*o) ++cancelled;
  }
  EXPECT_EQ(pending, 64u);
  EXPECT_EQ(cancelled, 36u);

  // The dial gives up; every buffered message's feedback reads as cancelled, none as sent.
  net.sim.run_for(90s);
  cancelled = 0;
  // The 36 receivers that were cancelled earlier are polled again and must still read as
  // cancelled; with the 64 from the buffer that makes 100.
  for (auto& rx : feedback) cancelled += outcome(net, A, rx) == std::optional<bool>(false);
  EXPECT_EQ(cancelled, 100u);
  // Still 36: the messages lost with the failed dial are not added to this counter.
  EXPECT_EQ(counter(net, A, metrics::kDroppedSendCount), 36u);
}

// One garlic message to B carries three cloves, one for each delivery kind: local to B, to router
// C, and into a tunnel at C. The test looks for each clove at its own end, then sends the same
// bytes again to show that none is delivered twice.
TEST(ThreeRouters, GarlicToARoutersKeyDeliversLocallyToARouterAndIntoATunnelOnce) {
  SimRouters net(3);
  ASSERT_TRUE(net.started(A) && net.started(B) && net.started(C));
  Duration now{};
  net.on(A, [&](auto&) { now = R::time_since_epoch(); });
  // Cut to whole seconds so that the exact comparison on C cannot fail over a lost fraction. If
  // now is 1000.7 s, this is 1060 s, and the garlic's date time, 60 less, is 1000.
  const auto expiration = std::chrono::duration_cast<std::chrono::seconds>(now) + 60s;

  // C's ends: a listener for the router clove and a tunnel for the tunnel clove.
  std::optional<std::pair<ids::MessageId, ListenerReceiver>> listener;
  std::optional<std::pair<ids::TunnelId, MessageReceiver>> tunnel;
  net.on(C, [&](auto&) {
    // The listener's id becomes the message id of the router clove, which is how the reply finds
    // this listener on C.
    listener = net.routing_table(C).insert_listener(&R::random_u64);
    tunnel = net.routing_table(C).insert_tunnel(kTunnelChannelCapacity, &R::random_u64);
  });
  const auto c_hash = net.router_hash(C);
  const std::vector<std::uint8_t> store_body(40, 0x11), router_body{1, 2, 3, 4, 5}, tunnel_body(33, 0x22);
  auto plaintext = i2np::garlic::GarlicMessageBuilder()
                       .with_date_time(static_cast<std::uint32_t>(expiration.count() - 60))
                       .with_garlic_clove(i2np::MessageType::DatabaseStore, ids::MessageId(7001), expiration,
                                          i2np::garlic::DeliveryInstructions::local(), store_body)
                       .with_garlic_clove(i2np::MessageType::OutboundTunnelBuildReply, listener->first, expiration,
                                          i2np::garlic::DeliveryInstructions::router(c_hash), router_body)
                       .with_garlic_clove(i2np::MessageType::Data, ids::MessageId(7003), expiration,
                                          i2np::garlic::DeliveryInstructions::tunnel(c_hash, tunnel->first), tunnel_body)
                       .build();
  ASSERT_TRUE(plaintext.ok());
  std::array<std::uint8_t, 32> ephemeral{};
  ephemeral.fill(0x5a);
  // Sealed to B's static key, so B has to open it although two of the cloves are meant for C. The
  // sealed bytes are made once and sent twice, which makes the second send an exact repeat.
  const auto payload = testing::seal_garlic(net.noise(A), net.static_public_key(B), ephemeral, plaintext.value());
  const auto garlic = short_form(i2np::MessageType::Garlic, 7000, now + 30s, payload);

  // B may have counted netdb messages since its start, so the checks below compare against this
  // reading.
  const auto b_netdb_before = counter(net, B, "netdb_message_count");
  net.on(A, [&](auto&) { ASSERT_TRUE(net.routing_table(A).send_message(net.router_id(B), garlic).ok()); });
  net.sim.run_for(10s);

  // The local DatabaseStore clove accounts for the one extra message.
  EXPECT_EQ(counter(net, B, "netdb_message_count"), b_netdb_before + 1);
  EXPECT_EQ(counter(net, B, metrics::kDroppedGarlicCount), 0u);
  std::optional<i2np::Message> routed;
  net.on(C, [&](auto& cx) {
    auto polled = listener->second.poll(cx);
    if (polled.is_ready()) routed = polled.take();
  });
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->message_type, i2np::MessageType::OutboundTunnelBuildReply);
  EXPECT_EQ(routed->payload, router_body);
  // The clove's own expiration arrives, 60 seconds out, not the 30 seconds of the garlic message
  // around it.
  EXPECT_EQ(routed->expiration, expiration);

  std::optional<i2np::Message> gateway;
  net.on(C, [&](auto& cx) {
    auto polled = tunnel->second.poll_recv(cx);
    if (polled.is_ready()) gateway = polled.take();
  });
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->message_type, i2np::MessageType::TunnelGateway);
  // The gateway message has an id of its own; the clove's id 7003 belongs to the message wrapped
  // inside.
  EXPECT_NE(gateway->message_id, 7003u);
  const auto wrapped = i2np::TunnelGateway::parse(gateway->payload);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->tunnel_id, tunnel->first);
  // The wrapped message is in standard form, unlike the short form used for messages sent directly
  // to a router.
  const auto inner = i2np::Message::parse_standard(wrapped->payload);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->message_id, 7003u);
  EXPECT_EQ(inner->payload, tunnel_body);

  // The same garlic again: dropped and counted on B before any clove moves.
  net.on(A, [&](auto&) { ASSERT_TRUE(net.routing_table(A).send_message(net.router_id(B), garlic).ok()); });
  net.sim.run_for(10s);
  // The repeat is sent about 10 seconds after the first, well inside the 30-second expiration, so
  // age does not explain the drop.
  EXPECT_EQ(counter(net, B, metrics::kDroppedGarlicCount), 1u);
  EXPECT_EQ(counter(net, B, "netdb_message_count"), b_netdb_before + 1);
  std::optional<i2np::Message> again;
  // The earlier poll took the first gateway message out of the channel, so anything found now
  // would come from the repeat.
  net.on(C, [&](auto& cx) {
    auto polled = tunnel->second.poll_recv(cx);
    if (polled.is_ready()) again = polled.take();
  });
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace korvalen_core::tunnel
