// Our build requests as real hops read them, and their replies back into tunnels or outcomes.
#include "korvalen-core/tunnel/hop/pending_tunnel.hpp"

#include <gtest/gtest.h>

#include <set>

#include "korvalen-core/tunnel/hop/tests/hop_fixture.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::tunnel::hop {
namespace {

using namespace std::chrono_literals;
using i2np::HopRole;
using korvalen_base::log::CaptureLogs;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using testing::TestPoolContext;
using testing::TestRouter;
using Pending = PendingTunnel<SimRuntime, TestPoolContext>;
using Parameters = TunnelBuildParameters<SimRuntime, TestPoolContext>;

// The value is not a whole number of minutes: 1,900,000,037 is 31,666,667 minutes and 17 seconds.
// A request time that was rounded up or kept in seconds would therefore show in the clock checks.
constexpr auto kWallClock = 1'900'000'037s;
// Its four bytes all differ, so a swapped byte order would change it. The same id is expected on
// the created message, in the garlic clove of an inbound build and in the record that each hop
// reads.
constexpr std::uint32_t kMessageId = 0x01020304;

// One simulated world per test: our own router, the hops of the tunnel in path order, and the
// values from which the requests are made. The checks compare the records with these same members,
// so a test must keep its Network alive for as long as it reads replies.
struct Network {
  Simulation sim;
  TestRouter local{0x10};
  std::vector<TestRouter> routers;
  std::array<std::uint8_t, 32> gateway = testing::filled(0xee);

  // The seed decides the simulation's random draws, so a test that needs other draws passes other
  // seeds. Hop number i is made from 0x20 + 2 * i, which for nine hops runs from 0x20 to 0x30 and
  // stays clear of the local router's 0x10.
  explicit Network(std::size_t n, std::uint64_t seed = 3) : sim(seed) {
    sim.set_wall_clock_start(kWallClock);
    for (std::size_t i = 0; i < n; ++i) routers.emplace_back(static_cast<std::uint8_t>(0x20 + 2 * i));
  }

  // Starts from a form common to both directions, then sets what differs. An outbound build names
  // where the endpoint sends its reply, while an inbound build names our own tunnel id and router
  // and also needs a receiver for the tunnel's messages.
  Parameters parameters(TunnelDirection direction) {
    Parameters p{"exploratory", {}, OutboundBuild{}, local.noise, std::nullopt, kMessageId, {}};
    for (const auto& r : routers) p.hops.push_back(r.hop_spec());
    if (direction == TunnelDirection::Outbound) {
      // 555 is the id by which we know the tunnel. 666, together with the gateway hash, has to
      // turn up as the next tunnel and next router in the last hop's record.
      p.kind = OutboundBuild{ids::TunnelId(555), gateway, ids::TunnelId(666)};
    } else {
      // For an inbound tunnel we are the next router after the last hop, so its record must carry
      // 777 and the local hash. The finished tunnel reports the same 777 as its id.
      p.kind = InboundBuild{ids::TunnelId(777), local.hash};
      auto [tx, rx] = korvalen_base::task::channel<i2np::Message>(64);
      // The sending end would be destroyed at the end of this block if it were not moved into the
      // Network.
      senders.push_back(std::move(tx));
      p.receiver = InboundReceiver<TestPoolContext>{std::move(rx), TestPoolContext{}};
    }
    return p;
  }
  // Holds the sending ends of the inbound tunnels' channels until the Network itself goes away.
  std::vector<MessageSender> senders;
};

// The ShortTunnelBuild payload inside an inbound build's garlic, as the first hop opens it.
std::vector<std::uint8_t> open_inbound_garlic(const TestRouter& first_hop, const i2np::Message& message) {
  // Takes the garlic apart as 4 length bytes, 32 bytes for the key derivation and then the
  // ciphertext from byte 36. The checks are EXPECTs because googletest's ASSERT macros cannot be
  // used in a function that returns a value.
  EXPECT_EQ(message.message_type, i2np::MessageType::Garlic);
  const auto& p = message.payload;
  // The length field does not count its own four bytes.
  EXPECT_EQ(primitives::wire::load_be32(p.data()), p.size() - 4);
  // The first hop derives both the cipher key and the associated data from these 32 bytes and its
  // own keys, so decryption succeeds only if the creator sealed the garlic for this router.
  auto key = first_hop.noise.derive_inbound_garlic_key(std::span(p).subspan<4, 32>()).value();
  std::vector<std::uint8_t> plaintext(p.begin() + 36, p.end());
  crypto::chachapoly::ChaChaPoly cipher(key.key.span());
  EXPECT_TRUE(cipher.decrypt_with_ad(key.associated_data, plaintext).ok());
  auto garlic = i2np::garlic::GarlicMessage::parse(plaintext);
  EXPECT_TRUE(garlic);
  EXPECT_EQ(garlic->blocks.size(), 2u);
  const auto* date = std::get_if<i2np::garlic::block::DateTime>(&garlic->blocks.at(0));
  // The date block comes first and holds the creator's clock in whole seconds.
  EXPECT_TRUE(date && date->timestamp == kWallClock.count());
  const auto* clove = std::get_if<i2np::garlic::block::GarlicClove>(&garlic->blocks.at(1));
  EXPECT_TRUE(clove);
  EXPECT_EQ(clove->message_type, i2np::MessageType::ShortTunnelBuild);
  EXPECT_EQ(clove->message_id.value(), kMessageId);
  EXPECT_EQ(clove->delivery_instructions.kind, i2np::garlic::DeliveryKind::Local);
  // The clove expires at 1,900,000,045, the same eight seconds that the outer garlic message is
  // checked for.
  EXPECT_EQ(clove->expiration, kWallClock + 8s);
  // The body is copied out, so the result does not depend on the local plaintext buffer, which
  // ends here.
  return {clove->message_body.begin(), clove->message_body.end()};
}

// Every hop in turn handles the payload with the given replies; checks its record on the way.
std::vector<testing::HopView> pass_through_hops(const Network& net, TunnelDirection direction,
                                                const Pending& pending, std::vector<std::uint8_t>& payload,
                                                const std::vector<std::uint8_t>& replies) {
  // Changes the payload in place, so the next hop reads what the previous one left, and after the
  // last hop the payload is the body of the reply. The order matters: a later hop's record is
  // still covered by the layers of the hops before it. The replies need one byte per router, 0 for
  // acceptance.
  const std::size_t n = net.routers.size();
  std::vector<testing::HopView> views;
  for (std::size_t k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    auto view = testing::act_as_hop(net.routers[k], payload, replies[k]);
    // Stops at the first hop that cannot read its record, because the later hops depend on its
    // step. The caller then gets fewer views than routers.
    if (!view) {
      ADD_FAILURE() << "hop cannot read its record";
      return views;
    }
    // The slot in which the hop found its record has to be the one the creator noted. Position in
    // the path and slot in the message are separate numbers.
    EXPECT_EQ(view->index, pending.hops()[k].record_index());
    const auto& r = view->record;
    EXPECT_EQ(r.tunnel_id, pending.hops()[k].tunnel_id());
    EXPECT_EQ(r.next_message_id, kMessageId);
    // Each record points to the following hop. The last one has no successor and points out of the
    // tunnel: to the reply gateway for outbound, to ourselves for inbound.
    const bool last = k + 1 == n;
    if (!last) {
      EXPECT_EQ(r.next_tunnel_id, pending.hops()[k + 1].tunnel_id());
      EXPECT_EQ(r.next_router.to_bytes(), net.routers[k + 1].hash);
    } else if (direction == TunnelDirection::Outbound) {
      EXPECT_EQ(r.next_tunnel_id, ids::TunnelId(666));
      EXPECT_EQ(r.next_router.to_bytes(), net.gateway);
    } else {
      EXPECT_EQ(r.next_tunnel_id, ids::TunnelId(777));
      EXPECT_EQ(r.next_router.to_bytes(), net.local.hash);
    }
    // With three hops, outbound gives Participant, Participant, OutboundEndpoint, and inbound
    // gives InboundGateway, Participant, Participant. The last inbound hop has no special role,
    // since the tunnel ends at our own router. With a single hop, the special role wins in both
    // directions.
    const auto expected_role = direction == TunnelDirection::Outbound
                                   ? (last ? HopRole::OutboundEndpoint : HopRole::Participant)
                                   : (k == 0 ? HopRole::InboundGateway : HopRole::Participant);
    EXPECT_EQ(r.role, expected_role);
    // The keys the hop derived are the ones the creator keeps.
    EXPECT_TRUE(view->keys.layer_key == pending.hops()[k].keys().layer_key);
    EXPECT_TRUE(view->keys.iv_key == pending.hops()[k].keys().iv_key);
    views.push_back(std::move(*view));
  }
  return views;
}

// The outbound endpoint's reply as garlic under its garlic key and tag.
i2np::Message garlic_reply(const TunnelKeys& endpoint, std::span<const std::uint8_t> records, bool extra_clove = false) {
  // Builds the plaintext, seals it, and puts the length and the tag in front. The keys must be
  // those of the last outbound hop, as it is the one that answers.
  auto builder = i2np::garlic::GarlicMessageBuilder().with_date_time(1);
  if (extra_clove) {
    // The additional clove goes ahead of the reply and carries the same records under the type
    // Data. A reader that took the first clove, without looking at its type, would pick the wrong
    // one.
    builder = std::move(builder).with_garlic_clove(i2np::MessageType::Data, primitives::MessageId(1), 1s,
                                                   i2np::garlic::DeliveryInstructions::local(), records);
  }
  auto plaintext = std::move(builder)
                       .with_garlic_clove(i2np::MessageType::OutboundTunnelBuildReply, primitives::MessageId(9), 1s,
                                          i2np::garlic::DeliveryInstructions::local(), records)
                       .build()
                       .value();
  // The tag does two jobs: it is the associated data of the encryption, and it travels in the
  // clear before the ciphertext. The two must agree or the reply does not open.
  const auto tag = endpoint.garlic_tag();
  crypto::chachapoly::ChaChaPoly cipher(endpoint.garlic_key().span());
  EXPECT_TRUE(cipher.encrypt_with_ad(tag, plaintext).ok());
  std::vector<std::uint8_t> payload(4);
  // Measured after the encryption, so it covers the ciphertext as sent plus the 8 tag bytes, but
  // not the 4 bytes of the length itself.
  primitives::wire::store_be32(payload.data(), static_cast<std::uint32_t>(8 + plaintext.size()));
  payload.insert(payload.end(), tag.begin(), tag.end());
  payload.insert(payload.end(), plaintext.begin(), plaintext.end());
  return i2np::Message{i2np::MessageType::Garlic, 1, 0s, std::move(payload)};
}

// Walks whole builds of every permitted length: create the request, let the hops handle it in
// order, hand the result back as the reply, and compare the tunnel with the routers.
TEST(PendingTunnel, EveryHopReadsItsRecordAndTheAcceptedReplyMakesTheTunnel) {
  for (auto direction : {TunnelDirection::Outbound, TunnelDirection::Inbound}) {
    // A message holds at most 8 records. An inbound build needs one of them for our own fake
    // record, which leaves room for 7 hops.
    const std::size_t max = direction == TunnelDirection::Outbound ? 8 : 7;
    for (std::size_t n = 1; n <= max; ++n) {
      SCOPED_TRACE(::testing::Message() << debug(direction) << " " << n);
      Network net(n);
      auto params = net.parameters(direction);
      auto created = direction == TunnelDirection::Outbound ? Pending::create_outbound(std::move(params))
                                                            : Pending::create_inbound(std::move(params));
      ASSERT_TRUE(created.ok());
      auto c = std::move(created).value();
      EXPECT_EQ(c.first_hop.to_bytes(), net.routers[0].hash);
      EXPECT_EQ(c.message.message_id, kMessageId);
      std::vector<std::uint8_t> payload;
      if (direction == TunnelDirection::Outbound) {
        EXPECT_EQ(c.message.message_type, i2np::MessageType::ShortTunnelBuild);
        EXPECT_EQ(c.message.expiration, kWallClock + 10s);
        payload = c.message.payload;
      } else {
        EXPECT_EQ(c.message.expiration, kWallClock + 8s);
        payload = open_inbound_garlic(net.routers[0], c.message);
      }
      const std::size_t records = c.pending.num_records();
      // One count byte, then the records back to back. With 218 bytes to a record, the smallest
      // message of 4 records is 873 bytes.
      EXPECT_EQ(payload.size(), 1 + records * kRecordLen);
      EXPECT_EQ(payload[0], records);
      if (n <= 3) {
        EXPECT_EQ(records, 4u);
      }
      // At the longest length no slot is left over, so the number of records is fixed at 8 and no
      // longer open to the draw.
      if (n == 8 || (direction == TunnelDirection::Inbound && n == 7)) {
        EXPECT_EQ(records, 8u);
      }
      // The lower bound counts our own record for inbound builds: 5 hops need at least 6 slots
      // there, and 5 outbound. The upper bound is two more than the hops, held between 4 and 8, so
      // 5 hops give at most 7.
      EXPECT_GE(records, n + (direction == TunnelDirection::Inbound ? 1 : 0));
      EXPECT_LE(records, std::max<std::size_t>(4, std::min<std::size_t>(8, n + 2)));
      // Only the first hop's record shows its prefix in the clear.
      for (std::size_t k = 1; k < n; ++k) {
        // Skips the count byte and the records before this one: slot 2 starts at 1 + 2 * 218 =
        // 437.
        const auto at = payload.begin() + 1 + static_cast<std::ptrdiff_t>(c.pending.hops()[k].record_index() * kRecordLen);
        EXPECT_FALSE(std::equal(net.routers[k].hash.begin(), net.routers[k].hash.begin() + 16, at));
      }

      // This has to come after the prefix check above, because the hops rewrite the payload.
      auto views = pass_through_hops(net, direction, c.pending, payload, std::vector<std::uint8_t>(n, 0));
      ASSERT_EQ(views.size(), n);
      if (direction == TunnelDirection::Outbound) {
        // Even lengths answer with garlic under the endpoint's keys, odd lengths with the plain
        // reply message. Both forms must lead to the same tunnel.
        auto reply = n % 2 == 0 ? garlic_reply(views.back().keys, payload)
                                : i2np::Message{i2np::MessageType::OutboundTunnelBuildReply, 1, 0s, payload};
        auto tunnel = Pending::on_outbound_build_reply(std::move(c.pending), std::move(reply));
        ASSERT_TRUE(tunnel.ok());
        ASSERT_EQ(tunnel.value().hops().size(), n);
        // A finished tunnel lists its hops in path order, unlike the outcome list of a failed
        // build, which starts with the last hop.
        for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(tunnel.value().hops()[k].router_id().to_bytes(), net.routers[k].hash);
        EXPECT_EQ(tunnel.value().tunnel_id(), ids::TunnelId(555));
      } else {
        auto tunnel = Pending::on_inbound_build_reply(
            std::move(c.pending), i2np::Message{i2np::MessageType::ShortTunnelBuild, kMessageId, 0s, payload});
        ASSERT_TRUE(tunnel.ok());
        ASSERT_EQ(tunnel.value().hops().size(), n);
        for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(tunnel.value().hops()[k].router_id().to_bytes(), net.routers[k].hash);
        EXPECT_EQ(tunnel.value().tunnel_id(), ids::TunnelId(777));
      }
    }
  }
}

TEST(PendingTunnel, RequestTimesAndTheHopLimits) {
  Network net(3);
  // Set up before the request is created, as the line looked for below is written during creation.
  CaptureLogs logs;
  auto c = Pending::create_outbound(net.parameters(TunnelDirection::Outbound)).value();
  const auto traced = logs.find("create tunnel");
  ASSERT_TRUE(traced);
  EXPECT_EQ(traced->field("tunnel_id"), "555");
  EXPECT_EQ(traced->field("direction"), "Outbound");
  EXPECT_EQ(traced->field("num_hops"), "3");
  auto payload = c.message.payload;
  // Read the first hop's cleartext directly for the two clock fields.
  const auto slot = std::span(payload).subspan(1 + c.pending.hops()[0].record_index() * kRecordLen, kRecordLen);
  auto session = net.routers[0].noise.create_short_inbound_session(slot.subspan<16, 32>()).value();
  auto cleartext = session.decrypt_record(std::vector<std::uint8_t>(slot.begin() + 48, slot.end())).value();
  // The request time is in whole minutes and rounds down: 1,900,000,037 becomes 31,666,667 and the
  // 17 seconds are lost.
  EXPECT_EQ(primitives::wire::load_be32(&cleartext[44]), kWallClock.count() / 60);
  // This field is in seconds and absolute, here 1,900,000,047, the same moment at which the
  // outbound message expires.
  EXPECT_EQ(primitives::wire::load_be32(&cleartext[48]), static_cast<std::uint32_t>(kWallClock.count() + 10));
  EXPECT_EQ(cleartext[41], 0);
  EXPECT_EQ(cleartext[42], 0);
  EXPECT_EQ(cleartext[56], 0);
  EXPECT_EQ(cleartext[57], 0);

  // One hop more than each direction allows, and no hops. The error carries the number asked for,
  // so 9 and 8 show that the two limits are really separate.
  const struct {
    TunnelDirection direction;
    std::size_t hops;
    error::TunnelError expected;
  } limits[] = {
      {TunnelDirection::Outbound, 9, error::TunnelError::TooManyHops{9}},
      {TunnelDirection::Inbound, 8, error::TunnelError::TooManyHops{8}},
      {TunnelDirection::Outbound, 0, error::TunnelError::NotEnoughHops{0}},
      {TunnelDirection::Inbound, 0, error::TunnelError::NotEnoughHops{0}},
  };
  for (const auto& l : limits) {
    Network wide(l.hops);
    auto params = wide.parameters(l.direction);
    auto created = l.direction == TunnelDirection::Outbound ? Pending::create_outbound(std::move(params))
                                                            : Pending::create_inbound(std::move(params));
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), l.expected);
  }
  // A hop key of small order would seal its record with a known secret.
  Network bad(2);
  auto params = bad.parameters(TunnelDirection::Outbound);
  params.hops[1].static_key = crypto::StaticPublicKey(std::array<std::uint8_t, 32>{});
  auto created = Pending::create_outbound(std::move(params));
  ASSERT_FALSE(created.ok());
  // The first hop is untouched, so one bad hop is enough to fail the whole request.
  EXPECT_EQ(created.error(), error::TunnelError::InvalidHop{});
}

// The comparison of sets works both ways: a count outside the range fails, and so does a permitted
// count that no seed produced. The seeds are fixed, so a result can be repeated.
TEST(PendingTunnel, FourHopsTakeEveryRecordCountTheDrawAllows) {
  for (auto direction : {TunnelDirection::Outbound, TunnelDirection::Inbound}) {
    std::set<std::size_t> counts;
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
      Network net(4, seed);
      auto params = net.parameters(direction);
      auto created = direction == TunnelDirection::Outbound ? Pending::create_outbound(std::move(params))
                                                            : Pending::create_inbound(std::move(params));
      counts.insert(created.value().pending.num_records());
    }
    // Four inbound hops and our own record already fill 5 slots, so 4 cannot occur there. The top
    // is 6, two more than the hops, in both directions.
    EXPECT_EQ(counts, (direction == TunnelDirection::Outbound ? std::set<std::size_t>{4, 5, 6}
                                                              : std::set<std::size_t>{5, 6}))
        << debug(direction);
  }
}

// The outcome expected from a hop that answered with the non-zero byte b.
error::TunnelError rejected(std::uint8_t b) { return error::TunnelError::TunnelRejected{b}; }
error::TunnelError invalid() { return error::TunnelError::InvalidMessage{}; }

// Drops the routers and keeps the order, so the last hop's outcome stays first.
std::vector<BuildOutcome> outcomes_of(const OutcomeList& list) {
  std::vector<BuildOutcome> out;
  for (const auto& [router, outcome] : list) out.push_back(outcome);
  return out;
}

TEST(PendingTunnel, RejectionsAndUnreadableRecordsGiveOutcomesLastHopFirst) {
  for (auto direction : {TunnelDirection::Outbound, TunnelDirection::Inbound}) {
    SCOPED_TRACE(debug(direction));
    // Middle hop rejects: the others are still read.
    {
      Network net(3);
      auto c = (direction == TunnelDirection::Outbound ? Pending::create_outbound(net.parameters(direction))
                                                       : Pending::create_inbound(net.parameters(direction)))
                   .value();
      auto payload = direction == TunnelDirection::Outbound ? c.message.payload
                                                            : open_inbound_garlic(net.routers[0], c.message);
      pass_through_hops(net, direction, c.pending, payload, {0, 30, 0});
      auto type = direction == TunnelDirection::Outbound ? i2np::MessageType::OutboundTunnelBuildReply
                                                         : i2np::MessageType::ShortTunnelBuild;
      auto reply = i2np::Message{type, 1, 0s, payload};
      auto list = direction == TunnelDirection::Outbound
                      ? Pending::on_outbound_build_reply(std::move(c.pending), reply).error()
                      : Pending::on_inbound_build_reply(std::move(c.pending), reply).error();
      ASSERT_EQ(list.size(), 3u);
      // The outcomes below read the same from both ends, so the order is proved by the router
      // hashes here.
      EXPECT_EQ(list[0].first.to_bytes(), net.routers[2].hash);
      EXPECT_EQ(list[2].first.to_bytes(), net.routers[0].hash);
      EXPECT_EQ(outcomes_of(list), (std::vector<BuildOutcome>{Accepted{}, rejected(30), Accepted{}}));
    }
    // The second hop processed (the middle one) cannot be read: the first hop has no answer.
    {
      Network net(3);
      auto c = (direction == TunnelDirection::Outbound ? Pending::create_outbound(net.parameters(direction))
                                                       : Pending::create_inbound(net.parameters(direction)))
                   .value();
      auto payload = direction == TunnelDirection::Outbound ? c.message.payload
                                                            : open_inbound_garlic(net.routers[0], c.message);
      pass_through_hops(net, direction, c.pending, payload, {0, 0, 0});
      // Flips one bit inside the middle record after the hops have finished. The reply is read
      // from the last hop back: hop 2 is still accepted, hop 1 fails to decrypt, and reading ends
      // there, so hop 0 is left without an answer.
      payload[1 + c.pending.hops()[1].record_index() * kRecordLen + 100] ^= 0x01;
      auto type = direction == TunnelDirection::Outbound ? i2np::MessageType::OutboundTunnelBuildReply
                                                         : i2np::MessageType::ShortTunnelBuild;
      CaptureLogs logs;
      auto reply = i2np::Message{type, 1, 0s, payload};
      auto list = direction == TunnelDirection::Outbound
                      ? Pending::on_outbound_build_reply(std::move(c.pending), reply).error()
                      : Pending::on_inbound_build_reply(std::move(c.pending), reply).error();
      EXPECT_EQ(outcomes_of(list), (std::vector<BuildOutcome>{Accepted{}, invalid(), NoAnswer{}}));
      EXPECT_TRUE(logs.contains("failed to decrypt build record"));
    }
  }
}

// Whole-message failures of replies: entry 0 is InvalidMessage, the rest no answer.
TEST(PendingTunnel, MalformedRepliesAreRefusedWithTheirLines) {
  // A case turns the finished records into the reply to be tested. It also gets the last hop's
  // keys, for sealing garlic, and the slot of our fake record, which the inbound cases use to
  // damage it.
  struct Case {
    std::string name;
    TunnelDirection direction;
    std::function<i2np::Message(const std::vector<std::uint8_t>& records, const TunnelKeys& endpoint,
                                std::size_t fake_at)>
        reply;
    // An empty text means that no log line is looked for.
    std::string line;
    bool accepted = false;
  };
  using T = i2np::MessageType;
  // The id is 1 and not the one the build used. The accepted cases below pass with it, so these
  // functions do not match replies by message id.
  const auto message = [](T type, std::vector<std::uint8_t> payload) { return i2np::Message{type, 1, 0s, payload}; };
  // Takes its vector by value, so the caller's records stay whole. It cuts the end off or pads
  // with zeros.
  const auto resized = [](std::vector<std::uint8_t> p, std::size_t len) {
    p.resize(len, 0);
    return p;
  };
  const std::vector<Case> cases = {
      {"inbound wrong type", TunnelDirection::Inbound,
       [&](auto& r, auto&, auto) { return message(T::OutboundTunnelBuildReply, r); }, "invalid build message reply"},
      {"inbound 436 bytes", TunnelDirection::Inbound, [&](auto& r, auto&, auto) {
         // Two records take 1 + 2 * 218 = 437 bytes. This is one byte less and the next case one
         // byte more, and both are turned away with the same line.
         return message(T::ShortTunnelBuild, resized(r, 436)); }, "tunnel build record is too short"},
      {"inbound 438 bytes", TunnelDirection::Inbound, [&](auto& r, auto&, auto) {
         return message(T::ShortTunnelBuild, resized(r, 438)); }, "tunnel build record is too short"},
      {"inbound fake record missing", TunnelDirection::Inbound, [&](auto& r, auto&, std::size_t at) {
         auto p = r;
         // Flips the first byte of the record's prefix, so no slot begins with our hash any
         // longer.
         p[1 + at * kRecordLen] ^= 0xff;
         return message(T::ShortTunnelBuild, p); }, "fake local record not found in tunnel build reply"},
      {"inbound fake record modified", TunnelDirection::Inbound, [&](auto& r, auto&, std::size_t at) {
         auto p = r;
         // Byte 200 lies behind the 16-byte prefix, so the record is still found, but its contents
         // no longer match.
         p[1 + at * kRecordLen + 200] ^= 0x01;
         return message(T::ShortTunnelBuild, p); }, "fake local record has been modified"},
      {"inbound one record too many", TunnelDirection::Inbound, [&](auto& r, auto&, auto) {
         // Five records make 1,091 bytes where 873 are due. The length is a whole number of
         // records and the fake one is intact, so the reply gets as far as the comparison with the
         // expected size.
         return message(T::ShortTunnelBuild, resized(r, r.size() + kRecordLen)); }, "malformed tunnel build reply"},
      {"inbound count byte is not checked", TunnelDirection::Inbound, [&](auto& r, auto&, auto) {
         auto p = r;
         // The message holds 4 records, so 7 is a false count, yet the build succeeds because the
         // size of the payload decides.
         p[0] = 7;
         return message(T::ShortTunnelBuild, p); }, "", true},
      {"outbound wrong type", TunnelDirection::Outbound,
       [&](auto& r, auto&, auto) { return message(T::ShortTunnelBuild, r); }, "invalid build message reply"},
      {"outbound garlic of 246 bytes", TunnelDirection::Outbound, [&](auto&, auto&, auto) {
         return message(T::Garlic, std::vector<std::uint8_t>(246, 1)); }, "tunnel build record is too short"},
      {"outbound garlic of 247 bytes is opened", TunnelDirection::Outbound, [&](auto&, auto&, auto) {
         // One byte longer than the case before, which is enough to pass the length check and fail
         // at the decryption instead.
         return message(T::Garlic, std::vector<std::uint8_t>(247, 1)); },
       "failed to decrypt tunnel build reply garlic message"},
      {"outbound garlic without the reply clove", TunnelDirection::Outbound, [&](auto& r, auto& keys, auto) {
         auto m = garlic_reply(keys, r);
         // Same plaintext under another clove type: re-seal with a data clove only.
         auto plaintext = i2np::garlic::GarlicMessageBuilder()
                              .with_garlic_clove(T::Data, primitives::MessageId(3), 1s,
                                                 i2np::garlic::DeliveryInstructions::local(), r)
                              .build()
                              .value();
         const auto tag = keys.garlic_tag();
         crypto::chachapoly::ChaChaPoly cipher(keys.garlic_key().span());
         EXPECT_TRUE(cipher.encrypt_with_ad(tag, plaintext).ok());
         // Keeps the 4 length bytes and the 8 tag bytes and replaces what follows with the new
         // ciphertext. It opens under the right key, so the failure comes from the missing reply
         // clove.
         m.payload.resize(12);
         m.payload.insert(m.payload.end(), plaintext.begin(), plaintext.end());
         return m; }, "garlic messge didn't contain valid tunnel reply"},
      {"outbound garlic with two cloves", TunnelDirection::Outbound,
       [&](auto& r, auto& keys, auto) { return garlic_reply(keys, r, true); }, "", true},
      {"outbound short reply", TunnelDirection::Outbound, [&](auto& r, auto&, auto) {
         return message(T::OutboundTunnelBuildReply, resized(r, r.size() - 1)); }, "malformed tunnel build reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two hops outbound and one inbound, which is why the expected outcome lists have two entries
    // and one.
    Network net(c.direction == TunnelDirection::Outbound ? 2 : 1);
    // A fresh recorder for each case, so the dropped count below belongs to this reply alone.
    auto recorder = std::make_shared<korvalen_base::metrics::Recorder>();
    auto params = net.parameters(c.direction);
    params.metrics = korvalen_base::metrics::MetricsHandle::for_recorder(recorder);
    auto created = c.direction == TunnelDirection::Outbound ? Pending::create_outbound(std::move(params))
                                                            : Pending::create_inbound(std::move(params));
    auto cr = std::move(created).value();
    auto payload = c.direction == TunnelDirection::Outbound ? cr.message.payload
                                                            : open_inbound_garlic(net.routers[0], cr.message);
    auto views = pass_through_hops(net, c.direction, cr.pending, payload, std::vector<std::uint8_t>(net.routers.size(), 0));
    // Looks for the record that starts with our own hash once the hops are done, the state in
    // which the reply arrives. The outbound cases ignore the value, so 0 does no harm there.
    std::size_t fake_at = 0;
    for (std::size_t i = 0; i < cr.pending.num_records(); ++i) {
      if (std::equal(net.local.hash.begin(), net.local.hash.begin() + 16, payload.begin() + 1 + i * kRecordLen)) fake_at = i;
    }
    auto reply = c.reply(payload, views.back().keys, fake_at);
    // Starts after the request and the hops, so a match can only come from handling the reply.
    CaptureLogs logs;
    if (c.direction == TunnelDirection::Outbound) {
      auto result = Pending::on_outbound_build_reply(std::move(cr.pending), std::move(reply));
      ASSERT_EQ(result.ok(), c.accepted);
      if (!c.accepted) {
        EXPECT_EQ(outcomes_of(result.error()), (std::vector<BuildOutcome>{invalid(), NoAnswer{}}));
      }
    } else {
      auto result = Pending::on_inbound_build_reply(std::move(cr.pending), std::move(reply));
      ASSERT_EQ(result.ok(), c.accepted);
      if (!c.accepted) {
        EXPECT_EQ(outcomes_of(result.error()), (std::vector<BuildOutcome>{invalid()}));
      }
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.contains(c.line)) << c.line;
    }
    // A refused reply counts as one dropped build whatever the number of hops. A counter that was
    // never raised reads as absent, hence the zero.
    EXPECT_EQ(recorder->counter_value(metrics::kDroppedBuildCount).value_or(0), c.accepted ? 0u : 1u);
  }
}

// At 437 bytes the reply is just long enough and contains the intact fake record, so only the
// comparison with the size of the request can refuse it.
TEST(PendingTunnel, AnExactlyMinimalInboundReplyFailsOnItsSize) {
  Network net(1);
  auto c = Pending::create_inbound(net.parameters(TunnelDirection::Inbound)).value();
  auto payload = open_inbound_garlic(net.routers[0], c.message);
  ASSERT_EQ(c.pending.num_records(), 4u);
  testing::act_as_hop(net.routers[0], payload, 0);
  // Keep the fake record and one other: 437 bytes.
  std::vector<std::uint8_t> short_reply{2};
  // Copies nothing until the fake record turns up, then takes the record after it. With the fake
  // one in slot 1, slots 1 and 2 are kept and the loop ends at 1 + 2 * 218 = 437 bytes.
  for (std::size_t i = 0; i < 4 && short_reply.size() < 437; ++i) {
    const auto at = payload.begin() + 1 + static_cast<std::ptrdiff_t>(i * kRecordLen);
    const bool fake = std::equal(net.local.hash.begin(), net.local.hash.begin() + 16, at);
    if (fake || short_reply.size() == 1 + kRecordLen || i == 3) short_reply.insert(short_reply.end(), at, at + kRecordLen);
  }
  // Needed when the fake record is in slot 3: no record follows it, so the reply has 219 bytes and
  // is filled up with zeros.
  short_reply.resize(437);
  CaptureLogs logs;
  auto result = Pending::on_inbound_build_reply(std::move(c.pending),
                                                i2np::Message{i2np::MessageType::ShortTunnelBuild, 1, 0s, short_reply});
  ASSERT_FALSE(result.ok());
  const auto line = logs.find("malformed tunnel build reply");
  ASSERT_TRUE(line);
  // Four records were sent, 1 + 4 * 218, and two came back, 1 + 2 * 218.
  EXPECT_EQ(line->field("expected_size"), "873");
  EXPECT_EQ(line->field("actual_size"), "437");
}

}  // namespace
}  // namespace korvalen_core::tunnel::hop
