// Build requests at our hop: what is admitted, what the creator reads back in its record, what
// goes on to the next router, and which requests are refused or dropped.
#include <gtest/gtest.h>

#include "korvalen-core/crypto/chacha20.hpp"
#include "korvalen-core/tunnel/testing/sim_transit.hpp"
#include "korvalen-core/tunnel/transit/testing/transit_harness.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::tunnel::transit {
namespace {

using namespace testing;
using i2np::HopRole;
using korvalen_base::log::CaptureLogs;

struct Forwarded {
  primitives::RouterId router;
  i2np::Message message;
  std::optional<Feedback> feedback;
};

std::vector<Forwarded> forwarded(TransitHarness& h) {
  std::vector<Forwarded> out;
  for (auto& item : h.sent()) {
    if (auto* plain = std::get_if<TunnelManagerMessage::RouterDelivery>(&item.value)) {
      out.push_back({plain->router_id, *i2np::Message::parse_short(plain->message), std::nullopt});
    } else if (auto* fed = std::get_if<TunnelManagerMessage::RouterDeliveryWithFeedback>(&item.value)) {
      out.push_back({fed->router_id, *i2np::Message::parse_short(fed->message), std::move(fed->feedback)});
    }
  }
  return out;
}

// The creator's view of our reply: the 202 bytes of our slot opened with the reply key.
std::optional<std::vector<std::uint8_t>> open_reply(const SealedRecord& sealed, HopRole role,
                                                    std::span<const std::uint8_t> payload, std::size_t own) {
  auto ck = sealed.chaining_key;
  auto keys = noise::derive_short_record_keys(ck, role);
  std::vector<std::uint8_t> slot(payload.begin() + 1 + own * kShortSlotLen,
                                 payload.begin() + 1 + (own + 1) * kShortSlotLen);
  auto cipher = crypto::chachapoly::ChaChaPoly::with_nonce(keys.reply_key->span(), own);
  if (!cipher.decrypt_with_ad(sealed.state_hash, slot).ok()) return std::nullopt;
  return slot;
}

TEST(TransitBuildRequest, RefusedSizesAndMissingRecordsAreDroppedUnanswered) {
  TransitHarness h;
  const auto [good, sealed] = h.short_build({}, 3, 0);
  struct Case {
    const char* name;
    std::size_t len;
  };
  for (const Case& c : {Case{"count byte missing", 218}, Case{"one short of two slots", 219 + 217},
                        Case{"one byte over three slots", 1 + 3 * 218 + 1}, Case{"empty", 0}}) {
    SCOPED_TRACE(c.name);
    auto m = good;
    m.payload.resize(c.len, 0);
    h.deliver(std::move(m));
    EXPECT_TRUE(h.sent().empty());
  }
  auto stranger = good;
  stranger.payload[1] ^= 1;  // our prefix is nowhere
  h.deliver(std::move(stranger));
  auto flipped = good;
  flipped.payload[1 + 217] ^= 0x80;  // the record's tag
  h.deliver(std::move(flipped));
  EXPECT_TRUE(h.sent().empty());
  EXPECT_EQ(h.counter(metrics::kDroppedBuildCount), 6u);
  EXPECT_EQ(h.counter(metrics::kTransitTunnelsAcceptedCount) + h.counter(metrics::kTransitTunnelsRejectedCount), 0u);

  // The count byte is never read: a whole payload passes whatever it says.
  auto lying = good;
  lying.payload[0] = 200;
  h.deliver(std::move(lying));
  EXPECT_EQ(forwarded(h).size(), 1u);
}

TEST(TransitBuildRequest, AcceptedParticipantRepliesInItsSlotAndPassesTheBuildOn) {
  for (std::size_t own : {0u, 2u, 7u}) {
    SCOPED_TRACE(own);
    TransitHarness h;
    RequestFields f;
    auto [request, sealed] = h.short_build(f, 8, own);
    const auto expiration = request.expiration;
    const auto before = request.payload;
    h.deliver(request);
    auto out = forwarded(h);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].router, f.next_router);
    EXPECT_EQ(out[0].message.message_type, i2np::MessageType::ShortTunnelBuild);
    EXPECT_EQ(out[0].message.message_id, f.next_message_id);
    EXPECT_EQ(out[0].message.expiration, expiration);
    EXPECT_TRUE(out[0].feedback.has_value());
    const auto reply = open_reply(sealed, f.role, out[0].message.payload, own);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[0], 0);
    EXPECT_EQ((*reply)[1], 0);
    EXPECT_EQ((*reply)[kShortStatusOffset], kStatusAccept);
    // Every other slot is masked with the reply key's ChaCha20 stream of its own index.
    auto ck = sealed.chaining_key;
    auto keys = noise::derive_short_record_keys(ck, f.role);
    for (std::size_t j = 0; j < 8; ++j) {
      if (j == own) continue;
      std::vector<std::uint8_t> slot(out[0].message.payload.begin() + 1 + j * kShortSlotLen,
                                     out[0].message.payload.begin() + 1 + (j + 1) * kShortSlotLen);
      crypto::chachapoly::ChaCha::with_nonce(keys.reply_key->span(), j).encrypt(slot);
      EXPECT_TRUE(std::equal(slot.begin(), slot.end(), before.begin() + 1 + j * kShortSlotLen));
    }
    EXPECT_EQ(h.counter(metrics::kTransitTunnelsAcceptedCount), 1u);
    EXPECT_EQ(h.gauge(metrics::kTransitTunnelsCount), 1.0);
    EXPECT_EQ(h.m().num_tunnels(), 1u);
  }
}

TEST(TransitBuildRequest, RefusedRequestsAreAnsweredWithStatus30AndPassedOn) {
  struct Case {
    const char* name;
    std::optional<config::TransitConfig> config;
    RequestFields fields;
    const char* line;
  };
  const auto now_minutes = static_cast<std::uint32_t>(TransitHarness::kWallStart / 1min);
  auto fields = [](auto change) {
    RequestFields f;
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"no room", config::TransitConfig{0}, {}, "number of transit tunnels already at maximum, cannot accept transit tunnel"},
      {"disabled", std::nullopt, {}, "transit tunnels have been disabled, cannot accept transit tunnel"},
      {"request six minutes old", config::TransitConfig{},
       fields([&](RequestFields& f) { f.request_time = now_minutes - 6; }),
       "tunnel build request time outside the accepted window, rejecting"},
      {"request three minutes ahead", config::TransitConfig{},
       fields([&](RequestFields& f) { f.request_time = now_minutes + 3; }),
       "tunnel build request time outside the accepted window, rejecting"},
      {"request time past what a nanosecond count holds", config::TransitConfig{},
       fields([](RequestFields& f) { f.request_time = 4'211'081'216u; }),
       "tunnel build request time outside the accepted window, rejecting"},
      {"participant sending to us", config::TransitConfig{},
       fields([](RequestFields& f) { f.next_router = router_of(1); }),
       "tunnel build request names this router as next hop, rejecting"},
      {"inbound gateway sending to us", config::TransitConfig{}, fields([](RequestFields& f) {
         f.role = HopRole::InboundGateway;
         f.next_router = router_of(1);
       }),
       "tunnel build request names this router as next hop, rejecting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogs logs;
    TransitHarness h(c.config);
    auto [request, sealed] = h.short_build(c.fields, 4, 3);
    h.deliver(request);
    auto out = forwarded(h);
    if (c.fields.next_router == h.local_id) {
      // Passed on to ourselves, where the record is a replay.
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].router, c.fields.next_router);
      EXPECT_FALSE(out[0].feedback.has_value());
      const auto reply = open_reply(sealed, c.fields.role, out[0].message.payload, 3);
      ASSERT_TRUE(reply);
      EXPECT_EQ((*reply)[kShortStatusOffset], kStatusReject);
    }
    EXPECT_TRUE(logs.contains(c.line));
    EXPECT_EQ(h.counter(metrics::kTransitTunnelsRejectedCount), 1u);
    EXPECT_EQ(h.counter(metrics::kTransitTunnelsAcceptedCount), 0u);
    EXPECT_EQ(h.m().num_tunnels(), 0u);
  }
  // Inside the window on both sides is accepted.
  for (std::uint32_t minutes : {now_minutes - 4, now_minutes + 1}) {
    TransitHarness h;
    auto [request, sealed] = h.short_build(fields([&](RequestFields& f) { f.request_time = minutes; }));
    h.deliver(request);
    EXPECT_EQ(h.counter(metrics::kTransitTunnelsAcceptedCount), 1u) << minutes;
  }
}

// Request times are 32-bit minutes from the creator, most of which lie beyond what a nanosecond
// duration holds; each is judged by the window alone, and none wraps into it.
TEST(TransitBuildRequest, RequestTimesAcrossTheirWholeRangeAreJudgedByTheWindowAlone) {
  struct Case {
    std::uint32_t minutes;
    korvalen_base::task::Duration now;
    bool accepted;
  };
  const auto minute = std::uint32_t{31'666'666};
  const korvalen_base::task::Duration on_minute = std::chrono::minutes(minute);
  const std::vector<Case> cases = {
      {minute, on_minute, true},
      {minute - 5, on_minute, true},
      {minute - 6, on_minute, false},
      {minute + 2, on_minute, true},
      {minute + 3, on_minute, false},
      {minute + 2, on_minute + 30s, true},
      {minute + 3, on_minute + 30s, false},  // 150 s ahead, inside the rounded-up minute
      {0, on_minute, false},
      {0, korvalen_base::task::Duration{0}, true},
      {339'112'400, on_minute, false},  // times 60e9 ns, wrapped to 64 bits, lands on `now`
      {2'147'483'647, on_minute, false},
      {4'211'081'216, on_minute, false},
      {0xffff'ffffu, on_minute, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_time_acceptable(c.minutes, c.now), c.accepted) << c.minutes << " at " << c.now.count();
  }
}

// Routers told apart by a number, as many as a test needs.
primitives::RouterId numbered_router(std::uint32_t n) {
  auto bytes = filled(0xa0);
  primitives::wire::store_be32(bytes.data(), n);
  return primitives::RouterId::from(bytes);
}

// One neighbour hands over 1,088 valid build requests with max_tunnels at 1,000: it gets its
// share, every request past it is answered with 30 and passed on, and other creators are
// accepted at once. The same holds for one next hop named by many creators; a neighbour's share
// comes back as its tunnels end.
TEST(TransitBuildRequest, OneNeighbourGetsOnlyItsShareOfTheTransitTunnels) {
  CaptureLogs logs;
  TransitHarness h(config::TransitConfig{1000});
  std::uint32_t sent = 0;
  // The status our reply carries for one request with fresh keys and a fresh tunnel id.
  auto status = [&](std::optional<primitives::RouterId> previous_hop, primitives::RouterId next_router) {
    ++sent;
    RequestFields f;
    f.tunnel_id = 100'000 + sent;
    f.next_router = std::move(next_router);
    auto ephemeral = filled(0x30);
    primitives::wire::store_be32(ephemeral.data(), sent);
    auto [request, sealed] = h.short_build(f, 4, 1, ephemeral);
    h.deliver(std::move(request), std::move(previous_hop));
    auto out = forwarded(h);
    EXPECT_EQ(out.size(), 1u);
    if (out.size() != 1) return std::uint8_t{0xff};
    EXPECT_EQ(out[0].router, f.next_router);
    if (out[0].feedback) h.held_feedbacks.push_back(std::move(*out[0].feedback));  // dialing, never answered
    const auto reply = open_reply(sealed, f.role, out[0].message.payload, 1);
    EXPECT_TRUE(reply);
    return reply ? (*reply)[kShortStatusOffset] : std::uint8_t{0xff};
  };
  auto count = [](const std::vector<std::uint8_t>& statuses, std::uint8_t wanted) {
    return static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), wanted));
  };

  const auto flooder = router_of(0x70);
  const std::size_t share = 1000 / kHopShareDivisor;
  std::vector<std::uint8_t> flood;
  for (std::uint32_t i = 0; i < 1088; ++i) flood.push_back(status(flooder, numbered_router(i)));
  EXPECT_EQ(count(flood, kStatusAccept), share);
  EXPECT_EQ(count(flood, kStatusReject), 1088 - share);
  EXPECT_EQ(std::count(flood.begin() + share, flood.end(), kStatusAccept), 0);
  EXPECT_TRUE(logs.contains("neighbour holds its share of transit tunnels, cannot accept transit tunnel"));
  EXPECT_EQ(h.m().shares().held_as_previous(flooder), share);
  // Another creator, and a request out of one of our own tunnels, are accepted at once.
  EXPECT_EQ(status(router_of(0x71), numbered_router(5000)), kStatusAccept);
  EXPECT_EQ(status(std::nullopt, numbered_router(5001)), kStatusAccept);

  // Many creators naming one next hop: it gets its share, another next hop is still accepted.
  const auto next_hop = router_of(0x72);
  std::vector<std::uint8_t> named;
  for (std::uint32_t i = 0; i < share + 20; ++i) named.push_back(status(numbered_router(10'000 + i), next_hop));
  EXPECT_EQ(count(named, kStatusAccept), share);
  EXPECT_EQ(count(named, kStatusReject), 20u);
  EXPECT_EQ(status(numbered_router(20'000), router_of(0x73)), kStatusAccept);
  EXPECT_EQ(h.m().num_tunnels(), 2 * share + 3);

  // Every next hop unreachable: the tunnels end and their shares come back.
  h.held_feedbacks.clear();
  h.sim.run_for(1ms);
  EXPECT_EQ(h.m().num_tunnels(), 0u);
  EXPECT_EQ(h.m().shares().held_as_previous(flooder), 0u);
  EXPECT_EQ(h.m().shares().held_as_next(next_hop), 0u);
  EXPECT_EQ(status(flooder, numbered_router(30'000)), kStatusAccept);
  EXPECT_EQ(status(numbered_router(30'001), next_hop), kStatusAccept);
}

TEST(TransitBuildRequest, ReplayedRecordIsDroppedAndTakenTunnelIdRefused) {
  TransitHarness h;
  auto [request, sealed] = h.short_build({});
  h.deliver(request);
  auto first = forwarded(h);  // its feedback keeps the first tunnel waiting for its dial
  ASSERT_EQ(first.size(), 1u);

  // The same record again: no answer at all.
  h.deliver(request);
  EXPECT_TRUE(h.sent().empty());
  EXPECT_EQ(h.counter(metrics::kDroppedBuildCount), 1u);

  // A new record (fresh ephemeral key) asking for the live tunnel id is refused.
  auto [again, sealed_again] = h.short_build({}, 4, 1, 0x66);
  CaptureLogs logs;
  h.deliver(again);
  auto out = forwarded(h);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ((*open_reply(sealed_again, HopRole::Participant, out[0].message.payload, 1))[kShortStatusOffset],
            kStatusReject);
  EXPECT_TRUE(logs.contains("tunnel already exists in routing table, rejecting"));
  EXPECT_EQ(h.m().num_tunnels(), 1u);
  EXPECT_EQ(h.gauge(metrics::kTransitTunnelsCount), 1.0);
}

TEST(TransitBuildRequest, OutboundEndpointSealsItsReplyForTheReplyTunnel) {
  TransitHarness h;
  RequestFields f;
  f.role = HopRole::OutboundEndpoint;
  auto [request, sealed] = h.short_build(f, 4, 2);
  const auto expiration = request.expiration;
  h.deliver(request);
  auto out = forwarded(h);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].router, f.next_router);
  EXPECT_TRUE(out[0].feedback.has_value());
  const auto& tg = out[0].message;
  EXPECT_EQ(tg.message_type, i2np::MessageType::TunnelGateway);
  EXPECT_EQ(tg.message_id, f.next_message_id);
  EXPECT_EQ(tg.expiration, expiration);
  auto gateway = i2np::TunnelGateway::parse(tg.payload);
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->tunnel_id, ids::TunnelId(f.next_tunnel_id));
  auto garlic = i2np::Message::parse_standard(gateway->payload);
  ASSERT_TRUE(garlic);
  EXPECT_EQ(garlic->message_type, i2np::MessageType::Garlic);
  EXPECT_EQ(garlic->message_id, f.next_message_id);

  auto ck = sealed.chaining_key;
  auto keys = noise::derive_short_record_keys(ck, f.role);
  const auto tag = keys.garlic_tag();
  ASSERT_GE(garlic->payload.size(), 12u + 16u);
  EXPECT_EQ(primitives::wire::load_be32(garlic->payload.data()), garlic->payload.size() - 4);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), garlic->payload.begin() + 4));
  std::vector<std::uint8_t> sealed_body(garlic->payload.begin() + 12, garlic->payload.end());
  ASSERT_TRUE(crypto::chachapoly::ChaChaPoly(keys.garlic_key().span()).decrypt_with_ad(tag, sealed_body).ok());
  auto blocks = i2np::garlic::GarlicMessage::parse(sealed_body);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->blocks.size(), 2u);
  const auto& clove = std::get<i2np::garlic::block::GarlicClove>(blocks->blocks[0]);
  EXPECT_EQ(clove.message_type, i2np::MessageType::OutboundTunnelBuildReply);
  EXPECT_EQ(clove.delivery_instructions.kind, i2np::garlic::DeliveryKind::Local);
  EXPECT_TRUE(std::holds_alternative<i2np::garlic::block::DateTime>(blocks->blocks[1]));
  const auto reply = open_reply(sealed, f.role, clove.message_body, 2);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[kShortStatusOffset], kStatusAccept);
}

TEST(TransitBuildRequest, UnclaimedMessagesOfOtherTypesAreDroppedAndCounted) {
  CaptureLogs logs;
  TransitHarness h;
  for (auto type : {i2np::MessageType::TunnelBuild, i2np::MessageType::OutboundTunnelBuildReply,
                    i2np::MessageType::Garlic}) {
    i2np::Message m;
    m.message_type = type;
    m.message_id = 5;
    m.payload.assign(40, 1);
    h.deliver(std::move(m));
  }
  EXPECT_TRUE(h.sent().empty());
  EXPECT_EQ(logs.count("unsupported message type"), 2u);
  EXPECT_EQ(logs.find("unsupported message type")->target, "korvalen_core::tunnel::transit");
  EXPECT_TRUE(logs.contains("garlic message received to obep"));
  EXPECT_EQ(h.counter(metrics::kDroppedBuildCount), 3u);
}

}  // namespace
}  // namespace korvalen_core::tunnel::transit
