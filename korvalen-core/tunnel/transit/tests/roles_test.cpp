// Transit tunnels at work, through the manager: each role's traffic, the start routine's dial
// wait, lifetimes under steady traffic, graceful shutdown and the byte budgets, in virtual time.
#include <gtest/gtest.h>

#include "korvalen-core/crypto/aes/cbc.hpp"
#include "korvalen-core/crypto/aes/ecb.hpp"
#include "korvalen-core/crypto/aes/tunnel_layer.hpp"
#include "korvalen-core/tunnel/testing/sim_transit.hpp"
#include "korvalen-core/tunnel/transit/testing/transit_harness.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::tunnel::transit {
namespace {

using namespace testing;
using i2np::HopRole;
using korvalen_base::log::CaptureLogs;
using Bytes = std::vector<std::uint8_t>;

struct Out {
  primitives::RouterId router;
  i2np::Message message;
};

// Each item the harness reports as sent becomes one Out, parsed back from the short I2NP form.
// Items of other kinds are skipped. The feedback of a delivery that asks for one is moved out only
// when the caller passes a vector, so a test that wants to decide how the dial ends must pass it.
std::vector<Out> outputs(TransitHarness& h, std::vector<Feedback>* feedbacks = nullptr) {
  std::vector<Out> out;
  for (auto& item : h.sent()) {
    if (auto* plain = std::get_if<TunnelManagerMessage::RouterDelivery>(&item.value)) {
      out.push_back({plain->router_id, *i2np::Message::parse_short(plain->message)});
    } else if (auto* fed = std::get_if<TunnelManagerMessage::RouterDeliveryWithFeedback>(&item.value)) {
      out.push_back({fed->router_id, *i2np::Message::parse_short(fed->message)});
      if (feedbacks) feedbacks->push_back(std::move(fed->feedback));
    }
  }
  return out;
}

// A tunnel accepted and started through the manager, with the creator's copy of its keys.
struct LiveTunnel {
  RequestFields fields;
  TunnelKeys keys;
};

// Sends a build of two records with ours in slot 0, then plays the next hop's dial. Within one
// harness each call needs its own `e` and its own tunnel id: a repeated record is dropped as a
// replay and a live id is refused, and either would leave no feedback to answer.
LiveTunnel start_tunnel(TransitHarness& h, RequestFields f, std::uint8_t e, bool answer_dial = true) {
  auto [request, sealed] = h.short_build(f, 2, 0, e);
  h.deliver(request);
  std::vector<Feedback> feedbacks;
  auto out = outputs(h, &feedbacks);
  EXPECT_EQ(feedbacks.size(), 1u);
  // Answering the feedback reports the next hop as reached, which lets the start routine go on to
  // the role itself.
  if (answer_dial && !feedbacks.empty()) (void)feedbacks[0].send(korvalen_base::task::Unit{});
  // An unanswered feedback has to stay alive in the harness. Letting it go would count as a failed
  // dial and end the tunnel at once instead of leaving it waiting.
  if (!answer_dial) h.held_feedbacks.insert(h.held_feedbacks.end(), std::make_move_iterator(feedbacks.begin()),
                                            std::make_move_iterator(feedbacks.end()));
  h.sim.run_for(1ms);
  // The creator's half of the key agreement: from the chaining key it kept when sealing the record
  // it derives the same layer and IV keys as the hop, so tests can undo the hop's work.
  auto ck = sealed.chaining_key;
  return LiveTunnel{f, noise::derive_short_record_keys(ck, f.role)};
}

// At the usual 1,028 bytes the payload is a 4-byte tunnel id, a 16-byte IV and 1,008 bytes of
// data. The fill covers IV and data alike; only the id is written over it.
i2np::Message tunnel_data(std::uint32_t tunnel_id, std::size_t len = 1028, std::uint8_t fill = 0x3c) {
  i2np::Message m;
  m.message_type = i2np::MessageType::TunnelData;
  m.message_id = 9;
  m.expiration = 1s;  // long expired: a participant does not look
  m.payload.assign(len, fill);
  primitives::wire::store_be32(m.payload.data(), tunnel_id);
  return m;
}

// Undoes one hop's layer: what the tunnel's creator does at an inbound endpoint, and what an
// outbound gateway does in advance.
void remove_layer(const TunnelKeys& keys, std::span<std::uint8_t, 16> iv, std::span<std::uint8_t> data) {
  // The hop encrypts the IV, uses the result as CBC IV for the data, and encrypts it once more
  // before sending. Undoing it runs backwards: one decryption gives the CBC IV, the data is opened
  // with it, and a second decryption gives the IV the hop received. The data must be opened
  // between the two.
  auto ecb = crypto::aes::ecb::Aes::new_decryptor(keys.iv_key.span());
  std::array<std::uint8_t, 16> iv1;
  std::copy(iv.begin(), iv.end(), iv1.begin());
  ecb.decrypt_in_place(iv1);
  crypto::aes::cbc::Aes::new_decryptor(keys.layer_key.span(), iv1).decrypt_in_place(data);
  ecb.decrypt_in_place(iv1);
  std::copy(iv1.begin(), iv1.end(), iv.begin());
}

TEST(TransitRoles, ParticipantLayersEachTunnelDataForTheNextHop) {
  CaptureLogs logs;
  TransitHarness h;
  auto t = start_tunnel(h, {}, 0x51);
  // Both messages carry the same fill, so this one payload serves as the expected plaintext for
  // both outputs. Only its first 1,028 bytes are compared.
  Bytes longer = tunnel_data(t.fields.tunnel_id, 1040).payload;
  h.deliver(tunnel_data(t.fields.tunnel_id));
  // A message longer than 1,028 bytes is still accepted; what follows byte 1,028 is cut off, as
  // the size check on the outputs shows.
  h.deliver(tunnel_data(t.fields.tunnel_id, 1040));
  // Shorter TunnelData carries no tunnel id the routing table can read; it never gets here.
  EXPECT_FALSE(h.routing_table->route_local(tunnel_data(t.fields.tunnel_id, 1027)).ok());
  auto gateway = tunnel_data(t.fields.tunnel_id);
  gateway.message_type = i2np::MessageType::TunnelGateway;
  gateway.payload.resize(6 + 16, 0);  // a gateway message that routes by the same tunnel id
  // The cut payload still holds fill bytes where the length belongs, which would read as 0x3c3c,
  // or 15,420. Writing 16 makes it agree with the 16 bytes that follow the 6-byte header.
  primitives::wire::store_be16(gateway.payload.data() + 4, 16);
  h.deliver(gateway);
  auto out = outputs(h);
  ASSERT_EQ(out.size(), 2u);
  for (auto& o : out) {
    EXPECT_EQ(o.router, t.fields.next_router);
    EXPECT_EQ(o.message.message_type, i2np::MessageType::TunnelData);
    ASSERT_EQ(o.message.payload.size(), 1028u);
    EXPECT_EQ(primitives::wire::load_be32(o.message.payload.data()), t.fields.next_tunnel_id);
    // The hop sets a new expiration 8 s ahead instead of passing on the one it received. It is
    // compared in whole seconds because the short header holds no finer time.
    EXPECT_EQ(o.message.expiration, std::chrono::floor<std::chrono::seconds>(h.wall_now() + 8s));
    // Taking the layer off again must give back the IV and data as they were sent in. The first
    // four bytes are left out, since the hop replaced the tunnel id there.
    Bytes layered = o.message.payload;
    remove_layer(t.keys, std::span<std::uint8_t, 16>(layered.data() + 4, 16), std::span(layered).subspan(20));
    EXPECT_TRUE(std::equal(layered.begin() + 4, layered.end(), longer.begin() + 4));
  }
  // Both inputs had message id 9, so differing ids show that the hop chooses a new one for each
  // message.
  EXPECT_NE(out[0].message.message_id, out[1].message.message_id);
  EXPECT_TRUE(logs.contains("unsupported message"));
  EXPECT_EQ(h.counter(metrics::kDroppedDataCount), 1u);  // the gateway message
}

TEST(TransitRoles, InboundGatewayCutsTheWrappedMessageIntoLayeredTunnelData) {
  CaptureLogs logs;
  TransitHarness h;
  RequestFields f;
  f.role = HopRole::InboundGateway;
  auto t = start_tunnel(h, f, 0x52);

  // Builds a gateway message around a Data message and also returns the wrapped bytes for
  // comparison. `expiration` belongs to the inner message; the outer one is 10 s ahead in each
  // case, so only the inner time can make a message expire here.
  auto wrap = [&](std::size_t body_len, korvalen_base::task::Duration expiration) {
    i2np::Message inner;
    inner.message_type = i2np::MessageType::Data;
    inner.message_id = 31;
    inner.expiration = expiration;
    inner.payload.assign(body_len, 0x61);
    auto standard = i2np::Message::serialize_standard(inner).value();
    i2np::Message m;
    m.message_type = i2np::MessageType::TunnelGateway;
    m.message_id = 3;
    m.expiration = h.wall_now() + 10s;
    m.payload = i2np::TunnelGateway{ids::TunnelId(f.tunnel_id), standard}.serialize().value();
    m.payload.push_back(0xee);  // beyond the declared length: ignored
    return std::pair{m, standard};
  };
  // The standard header stores milliseconds, so the clock is cut to that precision before offsets
  // as small as 1 ms are taken from it.
  const auto now_ms = i2np::from_millis(i2np::to_millis(h.wall_now()));
  auto [message, standard] = wrap(3000, now_ms + 2s);
  h.deliver(message);
  auto out = outputs(h);
  // The 3,000-byte body and its 16-byte standard header make 3,016 bytes. After tunnel id, IV,
  // checksum and the zero byte a tunnel message has 1,003 bytes left, so three hold at most 3,009
  // and a fourth is needed.
  ASSERT_EQ(out.size(), 4u);
  // What the creator's inbound endpoint sees after removing our layer: the wrapped bytes as
  // they arrived, for local delivery, split across the messages in order.
  Bytes joined;
  for (auto& o : out) {
    EXPECT_EQ(o.router, f.next_router);
    ASSERT_EQ(o.message.payload.size(), 1028u);
    EXPECT_EQ(primitives::wire::load_be32(o.message.payload.data()), f.next_tunnel_id);
    Bytes data = o.message.payload;
    remove_layer(t.keys, std::span<std::uint8_t, 16>(data.data() + 4, 16), std::span(data).subspan(20));
    // Tunnel id, IV and checksum take the first 24 bytes. The padding after them has no zero byte
    // in it, so the first zero marks its end and the fragments start right behind it.
    auto zero = std::find(data.begin() + 24, data.end(), 0);
    ASSERT_NE(zero, data.end());
    auto parsed = i2np::tunnel::TunnelData::parse(std::span<const std::uint8_t>(&*(zero + 1), data.end() - zero - 1));
    ASSERT_TRUE(parsed);
    for (auto& fragment : parsed->fragments) joined.insert(joined.end(), fragment.payload.begin(), fragment.payload.end());
  }
  EXPECT_EQ(joined, standard);

  // Expired a millisecond ago: only the DEBUG line. Too long for 64 tunnel messages: WARN, counted.
  logs.clear();
  h.deliver(wrap(100, now_ms - 1ms).first);
  EXPECT_TRUE(logs.contains("dropping expired i2np message"));
  // With a 7-byte header per fragment, 64 tunnel messages hold 64 * 996 = 63,744 bytes, and this
  // message needs 64,016. It still fits the gateway's 16-bit length field, so it is the fragment
  // limit that stops it.
  h.deliver(wrap(64'000, now_ms + 2s).first);
  EXPECT_TRUE(logs.contains("wrapped message too long for the tunnel, dropping"));
  EXPECT_EQ(h.counter(metrics::kDroppedDataCount), 1u);
  auto bad = wrap(10, now_ms + 2s).first;
  // Byte 6 is the first one after the gateway's tunnel id and length, which makes it the type byte
  // of the wrapped message.
  bad.payload[6] = 0xff;  // no message type
  h.deliver(bad);
  EXPECT_TRUE(outputs(h).empty());
  EXPECT_EQ(logs.count("malformed i2np message"), 1u);
  EXPECT_EQ(logs.count("failed to handle tunnel gateway"), 1u);
  // Like TunnelData sent to a gateway, it is counted as dropped.
  h.deliver(tunnel_data(f.tunnel_id));
  EXPECT_TRUE(outputs(h).empty());
  // The three are the message that was too long, the malformed one and this TunnelData. The
  // expired message is not among them.
  EXPECT_EQ(h.counter(metrics::kDroppedDataCount), 3u);
}

TEST(TransitRoles, OutboundEndpointDeliversToRoutersAndTunnelGateways) {
  CaptureLogs logs;
  TransitHarness h;
  RequestFields f;
  f.role = HopRole::OutboundEndpoint;
  auto t = start_tunnel(h, f, 0x53);
  (void)outputs(h);

  const auto now_ms = i2np::from_millis(i2np::to_millis(h.wall_now()));
  i2np::Message inner;
  inner.message_type = i2np::MessageType::Data;
  inner.message_id = 0x01020304;
  inner.expiration = now_ms + 5s;
  // With the 16-byte header this is 2,516 bytes, more than two tunnel messages can hold, so
  // reassembly has to work across three.
  inner.payload.assign(2500, 0x42);
  const auto standard = i2np::Message::serialize_standard(inner).value();
  const auto router_hash = filled(0x70);
  const auto gateway_hash = filled(0x71);
  std::array<std::uint8_t, 1028> padding;
  // The padding source must not contain zero, because the first zero byte after the checksum is
  // read as the end of the padding.
  padding.fill(0x11);
  auto to_router = i2np::tunnel::TunnelDataBuilder(ids::TunnelId(f.tunnel_id))
                       .with_router_delivery(router_hash, standard)
                       .build(padding)
                       .value();
  auto to_tunnel = i2np::tunnel::TunnelDataBuilder(ids::TunnelId(f.tunnel_id))
                       .with_tunnel_delivery(gateway_hash, ids::TunnelId(555), standard)
                       .build(padding)
                       .value();
  auto to_self = i2np::tunnel::TunnelDataBuilder(ids::TunnelId(f.tunnel_id)).with_local_delivery(standard).build(padding).value();
  ASSERT_EQ(to_router.size(), 3u);
  // The gateway removed our layer in advance; the last fragment arrives first.
  auto send = [&](Bytes payload) {
    remove_layer(t.keys, std::span<std::uint8_t, 16>(payload.data() + 4, 16), std::span(payload).subspan(20));
    i2np::Message m;
    m.message_type = i2np::MessageType::TunnelData;
    m.message_id = 1;
    m.payload = std::move(payload);
    h.deliver(std::move(m));
  };
  send(to_router[2]);
  send(to_router[0]);
  // Two of three fragments are there, the last one included, and still nothing may leave: the
  // endpoint holds them until the middle one closes the gap.
  EXPECT_TRUE(outputs(h).empty());
  send(to_router[1]);
  for (auto& p : to_tunnel) send(p);
  for (auto& p : to_self) send(p);
  auto out = outputs(h);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].router, primitives::RouterId::from(router_hash));
  // The message goes to a router in the short form, so the milliseconds of the inner expiration
  // are lost and the expected value is rounded down to match.
  EXPECT_EQ(out[0].message, (i2np::Message{inner.message_type, inner.message_id,
                                           std::chrono::floor<std::chrono::seconds>(inner.expiration), inner.payload}));
  EXPECT_EQ(out[1].router, primitives::RouterId::from(gateway_hash));
  EXPECT_EQ(out[1].message.message_type, i2np::MessageType::TunnelGateway);
  auto gateway = i2np::TunnelGateway::parse(out[1].message.payload);
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->tunnel_id, ids::TunnelId(555));
  // For delivery to a tunnel the reassembled bytes are wrapped as they are, so here the standard
  // header keeps its milliseconds.
  EXPECT_TRUE(std::equal(gateway->payload.begin(), gateway->payload.end(), standard.begin(), standard.end()));
  EXPECT_TRUE(logs.contains("local delivery not supported"));

  // A flipped bit breaks the checksum; the tunnel goes on.
  auto broken = to_router[0];
  // The bit is flipped before the layer is taken off, so the endpoint's own encryption restores a
  // payload that differs in just this bit. Flipped afterwards, the change would spread through the
  // following CBC blocks.
  broken[500] ^= 1;
  send(broken);
  EXPECT_TRUE(logs.contains("tunnel data checksum mismatch"));
  send(to_tunnel[0]);
  send(to_tunnel[1]);
  send(to_tunnel[2]);
  // The three payloads give one message again, so neither the bad checksum before them nor their
  // first delivery stands in the way.
  EXPECT_EQ(outputs(h).size(), 1u);
  // Each unusable message counted: the local delivery, the broken checksum, a gateway message.
  auto gateway_message = tunnel_data(f.tunnel_id);
  gateway_message.message_type = i2np::MessageType::TunnelGateway;
  gateway_message.payload.resize(6 + 16, 0);
  primitives::wire::store_be16(gateway_message.payload.data() + 4, 16);
  h.deliver(gateway_message);
  EXPECT_TRUE(outputs(h).empty());
  EXPECT_EQ(h.counter(metrics::kDroppedDataCount), 3u);
}

// Covers both ways a dial can fail: the feedback is dropped, which ends the tunnel without
// waiting, or it is never answered and the two-minute limit ends it.
TEST(TransitStart, NextHopNeverReachedEndsTheTunnelAndFreesItsId) {
  for (bool dropped : {true, false}) {
    SCOPED_TRACE(dropped ? "feedback dropped" : "no answer");
    CaptureLogs logs;
    TransitHarness h;
    auto [request, sealed] = h.short_build({}, 2, 0);
    h.deliver(request);
    std::vector<Feedback> feedbacks;
    (void)outputs(h, &feedbacks);
    ASSERT_EQ(feedbacks.size(), 1u);
    if (dropped) feedbacks.clear();
    // The two runs, 119 s and then 2 s, lie on either side of the 120 s limit. The unanswered
    // tunnel must still be counted after the first and be gone after the second.
    h.sim.run_for(119s);
    EXPECT_EQ(h.m().num_tunnels(), dropped ? 0u : 1u);
    h.sim.run_for(2s);
    EXPECT_EQ(h.m().num_tunnels(), 0u);
    EXPECT_EQ(h.gauge(metrics::kTransitTunnelsCount), 0.0);
    // Only the unanswered dial reaches the time limit and logs this line; both cases end with the
    // line checked next.
    EXPECT_EQ(logs.contains("failed to receive dial result after 2 minutes"), !dropped);
    EXPECT_TRUE(logs.contains("failed to dial next hop, unable to start transit tunnel"));
    // The id is free again.
    auto [again, sealed_again] = h.short_build({}, 2, 0, 0x77);
    h.deliver(again);
    EXPECT_EQ(h.m().num_tunnels(), 1u);
  }
}

TEST(TransitStart, BusyTunnelEndsAfterItsLifetimeAndShutdownWaitsForIt) {
  CaptureLogs logs;
  TransitHarness h;
  std::vector<LiveTunnel> tunnels;
  for (std::uint8_t i = 0; i < 3; ++i) {
    RequestFields f;
    f.tunnel_id = 100 + i;
    // One tunnel of each role, since each role must keep to its lifetime on its own.
    f.role = i == 0 ? HopRole::Participant : i == 1 ? HopRole::InboundGateway : HopRole::OutboundEndpoint;
    tunnels.push_back(start_tunnel(h, f, static_cast<std::uint8_t>(0x40 + i)));
  }
  ASSERT_EQ(h.m().num_tunnels(), 3u);
  // The shutdown request carries this sender to the manager; the receiver kept here shows at the
  // end that the manager reported completion.
  auto [completion_tx, completion_rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
  (void)h.shutdown_tx->send(std::move(completion_tx));
  h.sim.run_for(1ms);
  auto waiting = logs.find("waiting for transit tunnels to expire");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->field("num_tunnels"), "3");

  // A request during the shutdown is refused even though there is room.
  auto [late, sealed_late] = h.short_build({}, 2, 0, 0x7a);
  h.deliver(late);
  EXPECT_TRUE(logs.contains("router is shutting down, cannot accept transit tunnel"));
  EXPECT_EQ(h.counter(metrics::kTransitTunnelsRejectedCount), 1u);

  // Traffic keeps every tunnel's channel busy; each still ends at 620 s.
  const auto start = h.sim.elapsed();
  // The 800 s bound makes a tunnel that never ends fail the test instead of looping forever.
  while (!*h.finished && h.sim.elapsed() - start < 800s) {
    // Only the participant can use this message. For the other two roles it is unusable, but it
    // still arrives in their channels and keeps them awake, which is all that is needed here.
    for (auto& t : tunnels) h.deliver(tunnel_data(t.fields.tunnel_id));
    h.sim.run_for(250ms);
    (void)h.sent();
  }
  ASSERT_TRUE(*h.finished);
  // The tunnels started shortly before the clock was read, and the loop looks only every 250 ms or
  // so. The extra second over 620 s leaves room for that step.
  EXPECT_LE(h.sim.elapsed() - start, 621s);
  EXPECT_TRUE(logs.contains("shutting down"));
  EXPECT_TRUE(completion_rx.try_recv().has_value());
}

TEST(TransitBudget, TenTimesTheTunnelRateGetsAtMostTheLimitThrough) {
  // Counted in received messages of 1,039 bytes: 20 per second per tunnel, 30 in total.
  TransitLimits limits;
  // The burst equals one second of the rate, so a tunnel that has been idle can pass 20 messages
  // at once and 20 per second from then on.
  limits.tunnel_bytes_per_second = limits.tunnel_burst_bytes = 20 * 1039;
  limits.total_bytes_per_second = limits.total_burst_bytes = 30 * 1039;
  TransitHarness h(config::TransitConfig{}, limits);
  RequestFields second;
  second.tunnel_id = 1001;
  // A next router of its own for the second tunnel, because the outputs are later assigned to a
  // tunnel by router alone.
  second.next_router = router_of(10);
  auto a = start_tunnel(h, {}, 0x61);
  auto b = start_tunnel(h, second, 0x62);
  // Ten seconds: tunnel a at ten times its rate, tunnel b at half of its own.
  for (int tick = 0; tick < 100; ++tick) {
    // 20 messages in each of 100 ticks make 2,000 in about ten seconds, or 200 per second against
    // the allowed 20.
    for (int i = 0; i < 20; ++i) h.deliver(tunnel_data(a.fields.tunnel_id));
    if (tick % 5 == 0) {
      // Every fifth tick sends 5, so 20 ticks send 100 in all, about 10 per second.
      for (int i = 0; i < 5; ++i) h.deliver(tunnel_data(b.fields.tunnel_id));
    }
    h.sim.run_for(100ms - 25ms);
  }
  std::size_t through_a = 0, through_b = 0;
  for (auto& o : outputs(h)) (o.router == a.fields.next_router ? through_a : through_b) += 1;
  // The upper bound is the full burst of 20, ten seconds at 20, and one message for rounding at
  // the edge: 221. The lower bound, 190, makes sure that the limit does not hold back much more
  // than it should.
  EXPECT_LE(through_a, 20u + 10 * 20 + 1);
  EXPECT_GE(through_a, 10u * 20 - 10);
  // The same sum for the shared budget: 30 + 300 + 1 = 331 for both tunnels together.
  EXPECT_LE(through_a + through_b, 30u + 10 * 30 + 1);
  // The flooding tunnel is stopped by its own limit of 20 out of the total 30, which leaves room
  // for the other one.
  EXPECT_GT(through_b, 0u);
  // 2,000 messages went into the first tunnel and 100 into the second. Each one that did not come
  // out must appear in this counter, so nothing disappears uncounted.
  EXPECT_EQ(h.counter(metrics::kTransitDroppedRateCount), 100u * 20 + 20 * 5 - through_a - through_b);
}

TEST(TransitBudget, LinesAboutSingleMessagesAreLimitedAndTheMessagesCounted) {
  CaptureLogs logs;
  TransitHarness h;
  auto t = start_tunnel(h, {}, 0x63);
  // The messages go straight into the routing table and the simulation runs only afterwards, so
  // all of them fall into the same second. 40 per tunnel stays below the 64 that a tunnel's
  // channel holds.
  for (int i = 0; i < 40; ++i) {
    auto gateway = tunnel_data(t.fields.tunnel_id);
    gateway.message_type = i2np::MessageType::TunnelGateway;
    gateway.payload.resize(6 + 16, 0);
    primitives::wire::store_be16(gateway.payload.data() + 4, 16);
    (void)h.routing_table->route_local(std::move(gateway));
    i2np::Message other;
    // No tunnel claims a message of this type, so it reaches the manager, which logs a different
    // line from the role's and counts it as a dropped build.
    other.message_type = i2np::MessageType::TunnelBuild;
    other.message_id = static_cast<std::uint32_t>(i);
    (void)h.routing_table->route_local(std::move(other));
  }
  h.sim.run_for(10ms);
  // Each of the two lines gets the full allowance, so one kind of message cannot use up the lines
  // of the other.
  EXPECT_EQ(logs.count("unsupported message"), kMessageLinesPerSecond);
  EXPECT_EQ(logs.count("unsupported message type"), kMessageLinesPerSecond);
  // The counters see all 40 of each kind; the limit applies to the log lines alone.
  EXPECT_EQ(h.counter(metrics::kDroppedBuildCount), 40u);
  EXPECT_EQ(h.counter(metrics::kDroppedDataCount), 40u);
  // A second later there is room for lines again.
  h.sim.run_for(1s);
  // A usable message adds neither a line nor a drop, so the one extra line and the count of 41
  // below come from the gateway message alone.
  h.deliver(tunnel_data(t.fields.tunnel_id, 1028));
  auto gateway = tunnel_data(t.fields.tunnel_id);
  gateway.message_type = i2np::MessageType::TunnelGateway;
  gateway.payload.resize(6 + 16, 0);
  primitives::wire::store_be16(gateway.payload.data() + 4, 16);
  h.deliver(std::move(gateway));
  EXPECT_EQ(logs.count("unsupported message"), kMessageLinesPerSecond + 1);
  EXPECT_EQ(h.counter(metrics::kDroppedDataCount), 41u);
}

}  // namespace
}  // namespace korvalen_core::tunnel::transit
