// Tunnel tests of a running pool task in virtual time: pace, pairing by position, the reply that
// counts and the one that never comes, and the test message itself.
#include "korvalen-core/tunnel/pool/task/tunnel_tests.hpp"

#include <gtest/gtest.h>

#include <set>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/tunnel/pool/task/tests/pool_world.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/tunnel/testing/sim_pool_tunnels.hpp"

namespace korvalen_core::tunnel::pool::task::testing {
namespace {

using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;

// Captured fields are text, so ids are read back as decimal numbers. The event must carry the
// field.
std::uint32_t field_u32(const korvalen_base::log::CapturedEvent& e, std::string_view name) {
  return static_cast<std::uint32_t>(std::stoul(*e.field(name)));
}

TEST(TunnelTests, NonExpiringTunnelsArePairedByPositionEveryTwentySecondsAndEveryTestEndsItsListener) {
  CaptureLogs logs;
  PoolWorld w(6);
  ExploratoryPool::State* state = nullptr;
  std::optional<TunnelPoolHandle> owner;
  w.on([&](auto&) {
    // With no tunnels wanted in either direction, maintenance starts no builds, so the messages
    // and listeners counted below come from tests alone.
    auto parts = TunnelPoolContext::create<R>(config("exploratory", 0, 0));
    auto selector = w.exploratory_selector(parts);
    auto [pool, handle] = ExploratoryPool::create(std::move(parts), std::move(selector), *w.table, *w.ctx);
    auto& s = pool.state();
    // Outbound ids are 1 to 3, inbound ids 11 to 13 with gateways on routers 3 to 5, which is why
    // the world needs six routers. Each tunnel is entered both in the pool's state and in its
    // selector.
    for (std::uint32_t i = 1; i <= 3; ++i) {
      s.outbound_tunnels.emplace(ids::TunnelId(i), w.outbound_tunnel(ids::TunnelId(i)));
      s.selector.add_outbound_tunnel(ids::TunnelId(i), w.hop_set(0));
      s.inbound_tunnels.emplace(ids::TunnelId(10 + i), InboundEntry{ids::TunnelId(20 + i), w.routers[2 + i].id()});
      s.selector.add_inbound_tunnel(ids::TunnelId(10 + i), w.routers[2 + i].id(), w.hop_set(1));
    }
    // This leaves two outbound tunnels for three inbound ones, so a step makes two pairs and one
    // inbound tunnel goes untested.
    s.expiring_outbound.insert(ids::TunnelId(3));
    // The pointer is taken before the pool moves into its task and is read long afterwards, so the
    // state must keep its address across that move.
    state = &s;
    owner.emplace(std::move(handle));
    R::spawn(std::move(pool));
  });

  // Maintenance at 0 s and 10 s: the first tests wait 15 s from the pool's creation.
  w.sim.run_for(11s);
  EXPECT_EQ(logs.count("test tunnel"), 0u);
  w.sim.run_for(10s);
  ASSERT_EQ(logs.count("test tunnel"), 2u);
  std::set<std::uint32_t> inbound;
  std::vector<std::uint32_t> message_ids;
  for (const auto& e : logs.events()) {
    if (e.message != "test tunnel") continue;
    EXPECT_NE(field_u32(e, "outbound"), 3u);  // expiring
    inbound.insert(field_u32(e, "inbound"));
    message_ids.push_back(field_u32(e, "message_id"));
  }
  // The set drops repeats, so a size of two shows that the tests did not share an inbound tunnel.
  EXPECT_EQ(inbound.size(), 2u);
  EXPECT_EQ(state->context.listener_count(), 2u);
  // One tunnel data message per pair, to the outbound tunnel's first hop.
  auto sent = w.sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& m : sent) {
    // Tests go out as plain deliveries, unlike build requests, which carry a dial feedback. Both
    // outbound tunnels begin at router 0.
    const auto* plain = std::get_if<TunnelManagerMessage::RouterDelivery>(&m.value);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->router_id, w.routers[0].id());
  }
  EXPECT_EQ(w.samples(metrics::kTunnelNumFragments), 2u);

  // The tests started at 20 s. The first one's message comes back through its inbound tunnel at
  // 24 s; the second one's never.
  w.sim.run_for(3s);
  // The payload is filler that decrypts to nothing: a reply is matched to its test by message id
  // alone.
  i2np::Message reply{i2np::MessageType::Garlic, message_ids[0], 0s, std::vector<std::uint8_t>(64, 0x33)};
  ASSERT_TRUE(state->context.route_message(std::move(reply)).ok());
  // This runs to 30 s, by which time the unanswered test has given up.
  w.sim.run_for(6s);
  EXPECT_EQ(w.counter(metrics::kTunnelTestSuccessCount), 1u);
  EXPECT_EQ(w.counter(metrics::kTunnelTestFailureCount), 1u);
  auto durations = w.recorder->histogram_value(metrics::kTunnelTestDurations);
  ASSERT_TRUE(durations);
  // Only the answered test is timed: sent at 20 s and answered at 24 s, it gives about 4000 ms.
  EXPECT_EQ(durations->count, 1u);
  EXPECT_GE(durations->sum, 3900);
  EXPECT_LE(durations->sum, 4100);
  // The timed-out test took its listener with it.
  EXPECT_EQ(state->context.listener_count(), 0u);
  auto failed = logs.find("tunnel test failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->field("error"), error::Error(error::Error::Timeout{}).debug());

  // The next step, 20 s after the first, pairs the same tunnels again.
  w.sim.run_for(12s);
  EXPECT_EQ(logs.count("test tunnel"), 4u);
}

TEST(TunnelTests, TheTestMessageOpensWithTheRoutersOwnKeyToTheTunnelTestData) {
  PoolWorld w(0);
  const auto& noise = w.ctx->noise();
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0x19);
  // The odd milliseconds tell the two expiration precisions apart: eight seconds later is
  // 1700000131456 ms in the garlic and data messages, but 1700000131 s in the clove.
  const auto now = std::chrono::seconds(1'700'000'123) + 456ms;
  const ids::MessageId id(0x0badcafe);
  auto bytes = build_tunnel_test_message(noise, TestMessageInput{id, now, secret});

  auto garlic = i2np::Message::parse_standard(bytes);
  ASSERT_TRUE(garlic);
  EXPECT_EQ(garlic->message_type, i2np::MessageType::Garlic);
  EXPECT_EQ(garlic->message_id, id.value());
  const auto expiration = std::chrono::duration_cast<std::chrono::milliseconds>(now + 8s);
  EXPECT_EQ(garlic->expiration, expiration);
  // The payload is a 4-byte length, a 32-byte ephemeral key, then ciphertext ending in a 16-byte
  // tag. The check also keeps the fixed offsets below in range.
  ASSERT_GT(garlic->payload.size(), 4u + 32 + 16);
  // The length does not count its own four bytes.
  EXPECT_EQ(primitives::wire::load_be32(garlic->payload.data()), garlic->payload.size() - 4);

  std::array<std::uint8_t, 32> ephemeral{};
  std::copy_n(garlic->payload.begin() + 4, 32, ephemeral.begin());
  // The router derives the key from its own noise context, as it would for a garlic message from
  // anyone else.
  auto key = noise.derive_inbound_garlic_key(ephemeral);
  ASSERT_TRUE(key.ok());
  std::vector<std::uint8_t> clear(garlic->payload.begin() + 36, garlic->payload.end());
  crypto::chachapoly::ChaChaPoly cipher(key.value().key.span());
  // Decryption works in place and fails if the key or the associated data differs from what the
  // builder used.
  ASSERT_TRUE(cipher.decrypt_with_ad(key.value().associated_data, clear).ok());

  auto parsed = i2np::garlic::GarlicMessage::parse(clear);
  ASSERT_TRUE(parsed);
  const i2np::garlic::block::GarlicClove* clove = nullptr;
  for (const auto& block : parsed->blocks)
    if (const auto* c = std::get_if<i2np::garlic::block::GarlicClove>(&block)) clove = c;
  // The clove points into the parsed blocks, so those must outlive it.
  ASSERT_TRUE(clove);
  EXPECT_EQ(clove->message_id.value(), id.value());
  EXPECT_EQ(clove->expiration, std::chrono::duration_cast<std::chrono::seconds>(now + 8s));
  auto data = i2np::Message::parse_standard(clove->message_body);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->message_type, i2np::MessageType::Data);
  EXPECT_EQ(data->message_id, id.value());
  EXPECT_EQ(data->expiration, expiration);
  // The data message has its own length prefix: 11 in big-endian order, for the 11 characters that
  // follow.
  const std::vector<std::uint8_t> expected{0, 0, 0, 11, 't', 'u', 'n', 'n', 'e', 'l', ' ', 't', 'e', 's', 't'};
  EXPECT_EQ(data->payload, expected);
}

}  // namespace
}  // namespace korvalen_core::tunnel::pool::task::testing
