// The garlic sealed to a floodfill: byte for byte what the router's own Noise_N initiator gives
// for the same ephemeral secret, opened by the router's own garlic handler as a floodfill would,
// and refused for a floodfill key of small order.

#include <gtest/gtest.h>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/destination/publisher/floodfill_messages.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/tunnel/garlic_handler.hpp"

namespace korvalen_core::destination::publisher {
namespace {

// Each role in these tests gets its own fill byte, so a mix-up of two keys or hashes changes the
// result; filled(3) is 32 bytes of 0x03.
std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> out;
  out.fill(b);
  return out;
}

TEST(FloodfillGarlic, SealsAsTheNoiseInitiatorDoes) {
  // The sealing side: static key of 0x03 bytes, bound to the same 0x04 hash that the store below
  // is built for.
  const tunnel::NoiseContext noise(crypto::StaticPrivateKey(filled(3)), filled(4));
  const crypto::StaticPrivateKey floodfill(filled(5));
  const primitives::Lease reply{primitives::RouterId::from(filled(6)), primitives::TunnelId(77),
                                std::chrono::seconds(1'700'000'600)};
  // The quarter second separates the two time formats: the outer message's expiration keeps it
  // (now + 8 s, ending in .250), while the DateTime block and the clove expiration are whole
  // seconds, 1'700'000'000 and 1'700'000'008.
  const auto now = std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250);
  const std::vector<std::uint8_t> lease_set(300, 0x5a);
  const auto store = lease_set_store(filled(4), lease_set, 99, reply);

  // The values fix everything random: 11 comes back as the clove's message id, 22 as the outer
  // message's id, and the 0x09 bytes are the ephemeral secret. It is a named variable because
  // sealing writes to it, which the wipe check reads afterwards.
  GarlicRandomness randomness{11, 22, filled(9)};
  auto sealed = seal_for_floodfill(noise, floodfill.public_key(), i2np::MessageType::DatabaseStore, store, now, randomness);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(randomness.ephemeral_key, filled(0)) << "the ephemeral secret is wiped";
  auto message = i2np::Message::parse_standard(sealed.value());
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->message_id, 22u);
  EXPECT_EQ(message->expiration, now + std::chrono::seconds(8));

  // The reference: the same payload under NoiseContext's own initiator key.
  auto payload = i2np::garlic::GarlicMessageBuilder()
                     .with_date_time(1'700'000'000)
                     .with_garlic_clove(i2np::MessageType::DatabaseStore, primitives::MessageId(11),
                                        std::chrono::seconds(1'700'000'008), i2np::garlic::DeliveryInstructions::local(),
                                        store)
                     .build()
                     .value();
  // The secret is written out again because the one in randomness has been wiped by now. The
  // public half has to be taken before the next step moves the private key away.
  crypto::EphemeralPrivateKey ephemeral(filled(9));
  const auto ephemeral_public = ephemeral.public_key();
  auto key = noise.derive_outbound_garlic_key(floodfill.public_key(), std::move(ephemeral)).value();
  crypto::chachapoly::ChaChaPoly cipher(key.key.span());
  // Encryption works in place, so the length has to be taken after it: the field counts the
  // 32-byte ephemeral public key plus the sealed bytes, but not its own four bytes.
  ASSERT_TRUE(cipher.encrypt_with_ad(key.associated_data, payload).ok());
  const auto len = static_cast<std::uint32_t>(32 + payload.size());
  std::vector<std::uint8_t> expected;
  expected.reserve(4 + len);
  // Big-endian, highest byte first: a length of 400 (0x190) becomes 00 00 01 90.
  for (int shift = 24; shift >= 0; shift -= 8) expected.push_back(static_cast<std::uint8_t>(len >> shift));
  for (auto b : ephemeral_public.bytes()) expected.push_back(b);
  for (auto b : payload) expected.push_back(b);
  EXPECT_EQ(message->payload, expected);
}

TEST(FloodfillGarlic, RefusesAFloodfillKeyOfSmallOrder) {
  const tunnel::NoiseContext noise(crypto::StaticPrivateKey(filled(3)), filled(4));
  std::array<std::uint8_t, 32> order_one{};
  order_one[0] = 1;  // the point of order 1; the all-zero key is of small order as well
  // Each refused key gets fresh randomness, because the previous round has wiped its own.
  for (const auto& bad : {std::array<std::uint8_t, 32>{}, order_one}) {
    GarlicRandomness randomness{1, 2, filled(9)};
    const std::vector<std::uint8_t> body(40, 1);
    auto sealed = seal_for_floodfill(noise, crypto::StaticPublicKey(bad), i2np::MessageType::DatabaseLookup, body,
                                     std::chrono::seconds(1'700'000'000), randomness);
    EXPECT_FALSE(sealed.ok());
    // The secret is wiped on the failure path too, so a caller cannot reuse the same randomness
    // for a second try.
    EXPECT_EQ(randomness.ephemeral_key, filled(0));
  }
}

// The counter lives across calls, so successive keys differ while a run stays repeatable; after
// 255 it wraps to 0.
void seeded_fill(std::span<std::uint8_t> out) {
  static std::uint8_t next = 1;
  for (auto& b : out) b = next++;
}
// Gives the garlic handler a new number at each call, starting at 1.
std::uint64_t counter() {
  static std::uint64_t next = 1;
  return next++;
}

// What our own router does with the store and the lookup as a floodfill: its garlic handler
// opens them with its static key and routes one local clove, which its network database reads.
TEST(FloodfillGarlic, TheRoutersGarlicHandlerOpensStoreAndLookup) {
  const auto signing = crypto::SigningPrivateKey::random(&seeded_fill);
  const auto destination = primitives::Destination::from_verifying_key(signing.public_key(), &seeded_fill);
  // The hash of a real destination is needed here, unlike the filled bytes above: the store is
  // parsed back at the end, and its key has to match the destination inside the signed lease set.
  const auto hash = destination.id().to_bytes();
  const tunnel::NoiseContext noise(crypto::StaticPrivateKey(filled(3)), hash);
  const crypto::StaticPrivateKey floodfill_key(filled(5));
  // The handler holds the same private key (0x05 bytes) whose public half the messages are sealed
  // to; the hash of 0x08 bytes is the floodfill's own and differs from the sender's.
  tunnel::GarlicHandler floodfill(tunnel::NoiseContext(crypto::StaticPrivateKey(filled(5)), filled(8)),
                                  std::span<const std::uint8_t, 16>(filled(2).data(), 16));
  const auto now = std::chrono::seconds(1'700'000'000);
  const primitives::Lease reply{primitives::RouterId::from(filled(6)), primitives::TunnelId(77), now + std::chrono::seconds(600)};
  // Published at the handler's current time and valid for 600 s, so the lease set is neither
  // expired nor from the future when it is parsed.
  const auto lease_set = primitives::LeaseSet2::serialize(
      primitives::LeaseSet2{primitives::LeaseSet2Header{destination, 1'700'000'000, 600, false, std::nullopt},
                            {crypto::StaticPrivateKey(filled(3)).public_key()},
                            {reply}},
      signing);

  struct Case {
    i2np::MessageType type;
    std::vector<std::uint8_t> body;
  };
  const Case cases[] = {{i2np::MessageType::DatabaseStore, lease_set_store(hash, lease_set, 1234, reply)},
                        {i2np::MessageType::DatabaseLookup, verification_lookup(hash, reply)}};
  // The store uses 40 and the lookup 41, so the two messages never share an ephemeral secret.
  std::uint8_t ephemeral = 40;
  for (const auto& c : cases) {
    GarlicRandomness randomness{7, 8, filled(ephemeral++)};
    auto sealed = seal_for_floodfill(noise, floodfill_key.public_key(), c.type, c.body, now, randomness);
    ASSERT_TRUE(sealed.ok());
    auto message = i2np::Message::parse_standard(sealed.value());
    ASSERT_TRUE(message.has_value());
    auto opened = floodfill.handle_message(std::move(*message), now, &counter);
    ASSERT_TRUE(opened.ok());
    // The DateTime block is consumed by the handler and does not count as a clove, so exactly one
    // remains.
    ASSERT_EQ(opened.value().cloves.size(), 1u);
    EXPECT_EQ(opened.value().dropped, 0u);
    const auto* local = std::get_if<tunnel::RoutedClove::Local>(&opened.value().cloves[0].value);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->message.message_type, c.type);
    // 7 is the clove's own id; the envelope's id, 8, does not reach the routed message.
    EXPECT_EQ(local->message.message_id, 7u);
    if (c.type == i2np::MessageType::DatabaseStore) {
      // The callback yields nothing, and the parse still has to succeed, since a lease set does
      // not depend on its result.
      auto store = i2np::database::DatabaseStore::parse_with(
          local->message.payload,
          [](std::span<const std::uint8_t>, std::size_t) { return std::optional<std::vector<std::uint8_t>>(); },
          1'700'000'000);
      ASSERT_TRUE(store.has_value()) << "the signed lease set verifies";
      EXPECT_EQ(store->key, hash);
      // The reply token 1234 and the lease's tunnel and gateway survive the round trip; they tell
      // the floodfill where to send its confirmation.
      EXPECT_EQ(store->reply, (i2np::database::ReplyType{i2np::database::ReplyType::Tunnel{1234, reply.tunnel_id, reply.router_id}}));
      EXPECT_EQ(std::get<primitives::LeaseSet2>(store->payload.value).leases, std::vector<primitives::Lease>{reply});
    } else {
      auto lookup = i2np::database::DatabaseLookup::parse(local->message.payload);
      ASSERT_TRUE(lookup.has_value());
      EXPECT_EQ(lookup->key, hash);
      EXPECT_EQ(lookup->lookup, i2np::database::LookupType::LeaseSet);
      EXPECT_EQ(lookup->reply, (i2np::database::LookupReplyType{
                                   i2np::database::LookupReplyType::Tunnel{reply.tunnel_id, reply.router_id}}));
    }
  }
}

}  // namespace
}  // namespace korvalen_core::destination::publisher
