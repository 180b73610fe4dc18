// A router builds a 3-hop outbound and a 3-hop inbound tunnel through three routers that run
// the hop's real build-record session and add their layers as transit hops do, then sends a
// 20 KB message out through the outbound tunnel to the inbound tunnel's gateway, which arrives
// whole at the pool through the inbound endpoint task, and one to a router.
#include <gtest/gtest.h>

#include "korvalen-core/tunnel/fragment/fragment_handler.hpp"
#include "korvalen-core/tunnel/hop/pending_tunnel.hpp"
#include "korvalen-core/tunnel/hop/tests/hop_fixture.hpp"
#include "korvalen-core/tunnel/testing/sim_pool_tunnels.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/channel.hpp"

namespace korvalen_core::tunnel::hop {
namespace {

using namespace std::chrono_literals;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using testing::TestPoolContext;
using testing::TestRouter;
using Pending = PendingTunnel<SimRuntime, TestPoolContext>;

// What one hop keeps of a tunnel it accepted.
struct Transit {
  // The hop receives the tunnel's data under `tunnel_id` and writes `next_tunnel_id` in its place
  // before passing the data on.
  i2np::tunnel::build::ShortTunnelBuildRecord record;
  TunnelKeys keys;
};

// One router with both its tunnels and the three routers they run through. Call build_inbound()
// before build_outbound(): the outbound request names the inbound gateway's tunnel id, which is
// known only once the hops have opened their records.
struct World {
  Simulation sim{21};
  TestRouter local{0x10};
  // The hashes are filled with seed + 1, that is 0x31, 0x41 and 0x51. They must differ in their
  // first 16 bytes, because act_as_hop finds a router's record by that prefix.
  std::vector<TestRouter> routers{TestRouter(0x30), TestRouter(0x40), TestRouter(0x50)};
  MessageSender inbound_tx;
  // Shared with the task that polls the tunnel, which holds its own reference. The optional is
  // empty until build_inbound() has a finished tunnel.
  std::shared_ptr<std::optional<InboundTunnel<SimRuntime, TestPoolContext>>> inbound =
      std::make_shared<std::optional<InboundTunnel<SimRuntime, TestPoolContext>>>();
  // The inbound tunnel gets a copy, but copies share `received` and `refuse` through their
  // pointers, so messages routed there are visible here.
  TestPoolContext pool;
  std::optional<OutboundTunnel<SimRuntime>> outbound;
  std::vector<Transit> inbound_hops, outbound_hops;

  World() { sim.set_wall_clock_start(1'900'000'000s); }

  // The part both directions have in common, with the hops in path order. Callers replace `kind`,
  // and the inbound build also sets `receiver`.
  TunnelBuildParameters<SimRuntime, TestPoolContext> parameters() {
    TunnelBuildParameters<SimRuntime, TestPoolContext> p{"client", {}, OutboundBuild{}, local.noise, std::nullopt, 42, {}};
    for (const auto& r : routers) p.hops.push_back(r.hop_spec());
    return p;
  }

  // Every hop handles the build message in path order with the given answers.
  std::vector<Transit> through_hops(std::vector<std::uint8_t>& payload, const std::vector<std::uint8_t>& answers) {
    // The payload is rewritten in place: each hop sees the answers and masks of the hops before
    // it, and after the last hop it is the reply. Answer 0 accepts. If a hop can't handle its
    // record, the result holds only the hops before it.
    std::vector<Transit> kept;
    for (std::size_t k = 0; k < routers.size(); ++k) {
      auto view = testing::act_as_hop(routers[k], payload, answers[k]);
      EXPECT_TRUE(view);
      if (!view) return kept;
      kept.push_back(Transit{view->record, std::move(view->keys)});
    }
    return kept;
  }

  void build_inbound() {
    auto p = parameters();
    auto [tx, rx] = korvalen_base::task::channel<i2np::Message>(kTunnelChannelCapacity);
    inbound_tx = std::move(tx);
    p.kind = InboundBuild{ids::TunnelId(777), local.hash};
    p.receiver = InboundReceiver<TestPoolContext>{std::move(rx), pool};
    auto c = Pending::create_inbound(std::move(p)).value();
    // The first hop opens the garlic and finds the build message inside.
    auto key = routers[0].noise.derive_inbound_garlic_key(std::span(c.message.payload).subspan<4, 32>()).value();
    // The key derivation takes the 32 bytes at offset 4, so the ciphertext starts at 4 + 32 = 36.
    // It is copied because the cipher decrypts in place.
    std::vector<std::uint8_t> plain(c.message.payload.begin() + 36, c.message.payload.end());
    crypto::chachapoly::ChaChaPoly cipher(key.key.span());
    ASSERT_TRUE(cipher.decrypt_with_ad(key.associated_data, plain).ok());
    auto garlic = i2np::garlic::GarlicMessage::parse(plain).value();
    // The build message is in the second block. std::get throws if that block is of another kind.
    const auto& clove = std::get<i2np::garlic::block::GarlicClove>(garlic.blocks.at(1));
    std::vector<std::uint8_t> payload(clove.message_body.begin(), clove.message_body.end());
    inbound_hops = through_hops(payload, {0, 0, 0});
    // For an inbound tunnel the reply is the build message itself as it leaves the last hop, so it
    // keeps the ShortTunnelBuild type. The outbound build gets a separate reply type.
    auto tunnel = Pending::on_inbound_build_reply(std::move(c.pending),
                                                  i2np::Message{i2np::MessageType::ShortTunnelBuild, 42, 0s, payload});
    ASSERT_TRUE(tunnel.ok());
    // Must come before the spawn, as the task dereferences the optional each time it is polled.
    inbound->emplace(std::move(tunnel).value());
    auto task = inbound;
    sim.spawn(korvalen_base::task::poll_fn([task](korvalen_base::task::Context& cx)
                                               -> korvalen_base::task::Poll<korvalen_base::task::Unit> {
      if ((*task)->poll(cx).is_pending()) return korvalen_base::task::Pending;
      return korvalen_base::task::Unit{};
    }));
  }

  void build_outbound() {
    auto p = parameters();
    // Names the inbound tunnel's gateway, routers[0], and the id it receives that tunnel under.
    // at(0) throws if the inbound build kept no hop.
    p.kind = OutboundBuild{ids::TunnelId(555), routers[0].hash, inbound_hops.at(0).record.tunnel_id};
    auto c = Pending::create_outbound(std::move(p)).value();
    auto payload = c.message.payload;
    outbound_hops = through_hops(payload, {0, 0, 0});
    auto tunnel = Pending::on_outbound_build_reply(
        std::move(c.pending), i2np::Message{i2np::MessageType::OutboundTunnelBuildReply, 1, 0s, payload});
    ASSERT_TRUE(tunnel.ok());
    outbound.emplace(std::move(tunnel).value());
  }

  // The outbound tunnel's messages through its hops; the endpoint's reassembled message.
  std::optional<CompletedMessage> to_outbound_endpoint(OutboundTunnel<SimRuntime>::Messages messages) {
    // One handler serves all messages of this call, since the fragments of a large message are
    // spread over several of them. A new one per call keeps separate sends apart.
    TunnelFragmentHandler<SimRuntime> endpoint;
    std::optional<CompletedMessage> done;
    while (auto bytes = messages.next()) {
      auto payload = i2np::Message::parse_short(*bytes).value().payload;
      // Each hop must find its own id in the first four bytes, which the layer does not cover. The
      // sender has prepared the data so that the layers of all hops cancel out, leaving it
      // readable after the last one.
      for (std::size_t k = 0; k < outbound_hops.size(); ++k) {
        const auto& hop = outbound_hops[k];
        EXPECT_EQ(primitives::wire::load_be32(payload.data()), hop.record.tunnel_id.value()) << "hop " << k;
        testing::add_layer(hop.keys, payload);
        primitives::wire::store_be32(payload.data(), hop.record.next_tunnel_id.value());
      }
      // Four bytes of tunnel id and 16 of IV come first, so the data starts at 20 and the whole
      // payload is 20 + 1008 = 1028 bytes.
      std::span<const std::uint8_t> data(payload.data() + 20, 1008);
      // A zero byte ends the nonzero padding. The search skips the four checksum bytes, which may
      // contain a zero themselves. With no padding the zero is at index 4 and the items start at
      // 5.
      const auto zero = std::find(data.begin() + 4, data.end(), 0);
      auto items = i2np::tunnel::TunnelData::parse(data.subspan(static_cast<std::size_t>(zero - data.begin()) + 1));
      EXPECT_TRUE(items);
      for (const auto& item : items->fragments) {
        namespace kind = i2np::tunnel::kind;
        std::optional<CompletedMessage> completed;
        if (auto* f = std::get_if<kind::FirstFragment>(&item.message_kind)) {
          completed = endpoint.first_fragment(f->message_id, f->delivery_instructions, item.payload);
        } else if (auto* m = std::get_if<kind::MiddleFragment>(&item.message_kind)) {
          completed = endpoint.middle_fragment(m->message_id, m->fragment_number, item.payload);
        } else if (auto* l = std::get_if<kind::LastFragment>(&item.message_kind)) {
          completed = endpoint.last_fragment(l->message_id, l->fragment_number, item.payload);
        }
        // Assigned only on completion, so a later item that completes nothing does not erase the
        // result.
        if (completed) done = std::move(completed);
      }
    }
    return done;
  }

  // The inbound gateway (hop 0) fragments the message for local delivery at the tunnel's end and
  // every hop adds its layer; the last hop hands the data to this router.
  void through_inbound_tunnel(std::span<const std::uint8_t> message) {
    // The gateway addresses its data to the next hop. The loop below writes the same id again for
    // hop 0, which changes nothing.
    i2np::tunnel::TunnelDataBuilder builder(inbound_hops.at(0).record.next_tunnel_id);
    builder.with_local_delivery(message);
    std::array<std::uint8_t, 1028> padding;
    // Padding must not contain zero, because the first zero after the checksum marks where the
    // items begin.
    padding.fill(0x21);
    auto payloads = builder.build(padding, &SimRuntime::fill_random).value();
    for (auto& payload : payloads) {
      for (std::size_t k = 0; k < inbound_hops.size(); ++k) {
        testing::add_layer(inbound_hops[k].keys, payload);
        primitives::wire::store_be32(payload.data(), inbound_hops[k].record.next_tunnel_id.value());
      }
      // 777 is the id build_inbound() chose for this router's end of the tunnel.
      EXPECT_EQ(primitives::wire::load_be32(payload.data()), 777u);
      EXPECT_EQ(inbound_hops.back().record.next_router.to_bytes(), local.hash);
      EXPECT_FALSE(inbound_tx.try_send(i2np::Message{i2np::MessageType::TunnelData, 1, 0s, std::move(payload)}));
      // The polling task runs only while the simulation does, so this lets it take the message
      // before the next one is sent.
      sim.run_for(10ms);
    }
  }
};

// Returns the serialized message, header included, so it is longer than `len`. The payload runs 7,
// 38, 69 and so on modulo 256. As 31 is odd, the pattern repeats only every 256 bytes, which helps
// the comparison notice fragments joined in the wrong order.
std::vector<std::uint8_t> message_of(std::size_t len) {
  i2np::Message m;
  m.message_type = i2np::MessageType::Data;
  m.message_id = 5150;
  // Sixty seconds after the clock start set in World.
  m.expiration = 1'900'000'060s;
  for (std::size_t i = 0; i < len; ++i) m.payload.push_back(static_cast<std::uint8_t>(i * 31 + 7));
  return i2np::Message::serialize_standard(m).value();
}

TEST(OwnTunnelsPath, ATwentyKilobyteMessageGoesOutAndComesBackWhole) {
  World w;
  w.build_inbound();
  w.build_outbound();
  // A failed ASSERT inside a build method returns from that method only, so the test checks here
  // that both tunnels exist before using them.
  ASSERT_TRUE(w.outbound && w.inbound->has_value());

  const auto message = message_of(20'000);
  const auto gateway = primitives::RouterId::from(w.routers[0].hash);
  auto sent = w.outbound->send_to_tunnel(gateway, w.inbound_hops[0].record.tunnel_id, message);
  ASSERT_TRUE(sent.ok());
  auto at_endpoint = w.to_outbound_endpoint(std::move(sent).value());
  ASSERT_TRUE(at_endpoint);
  EXPECT_EQ(at_endpoint->second.kind, i2np::tunnel::DeliveryKind::Tunnel);
  EXPECT_EQ(at_endpoint->second.hash, w.routers[0].hash);
  EXPECT_EQ(at_endpoint->second.tunnel, w.inbound_hops[0].record.tunnel_id.value());
  // The outbound endpoint hands the message to the gateway, which carries it to us.
  const auto forwarded = i2np::Message::serialize_standard(at_endpoint->first).value();
  w.through_inbound_tunnel(forwarded);
  // The fragments must reach the pool as one message, not one by one.
  ASSERT_EQ(w.pool.received->size(), 1u);
  // Comparing the serialized forms covers the header fields as well as the payload.
  EXPECT_EQ(i2np::Message::serialize_standard(w.pool.received->front()).value(), message);

  // Router delivery: the endpoint learns the router to hand it to.
  const auto target = primitives::RouterId::from(testing::filled(0x99));
  auto to_router = w.outbound->send_to_router(target, message);
  ASSERT_TRUE(to_router.ok());
  auto routed = w.to_outbound_endpoint(std::move(to_router).value());
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->second.kind, i2np::tunnel::DeliveryKind::Router);
  EXPECT_EQ(routed->second.hash, testing::filled(0x99));
  EXPECT_EQ(i2np::Message::serialize_standard(routed->first).value(), message);
}

TEST(OwnTunnelsPath, AMiddleHopThatRejectsLeavesNoTunnel) {
  World w;
  auto p = w.parameters();
  // No inbound tunnel is built here. The test hands the reply over itself, so the id 1 is never
  // used for delivery.
  p.kind = OutboundBuild{ids::TunnelId(555), w.routers[0].hash, ids::TunnelId(1)};
  auto c = Pending::create_outbound(std::move(p)).value();
  auto payload = c.message.payload;
  // The rejecting hop still masks the other slots and the third hop still answers, so the reply
  // has the layers of all three hops.
  w.through_hops(payload, {0, 10, 0});
  auto result = Pending::on_outbound_build_reply(
      std::move(c.pending), i2np::Message{i2np::MessageType::OutboundTunnelBuildReply, 1, 0s, payload});
  ASSERT_FALSE(result.ok());
  // The error lists every hop in path order, not just the one that refused, so index 1 is the
  // middle hop with its code 10.
  ASSERT_EQ(result.error().size(), 3u);
  EXPECT_EQ(result.error()[1].first.to_bytes(), w.routers[1].hash);
  EXPECT_EQ(result.error()[1].second, BuildOutcome(error::TunnelError(error::TunnelError::TunnelRejected{10})));
}

}  // namespace
}  // namespace korvalen_core::tunnel::hop
