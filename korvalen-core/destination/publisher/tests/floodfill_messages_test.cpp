// The garlic sealed to a floodfill: byte for byte what the router's own Noise_N initiator gives
// for the same ephemeral secret, and refused for a floodfill key of small order.

#include <gtest/gtest.h>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/destination/publisher/floodfill_messages.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/i2np/message.hpp"

namespace korvalen_core::destination::publisher {
namespace {

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> out;
  out.fill(b);
  return out;
}

TEST(FloodfillGarlic, SealsAsTheNoiseInitiatorDoes) {
  const tunnel::NoiseContext noise(crypto::StaticPrivateKey(filled(3)), filled(4));
  const crypto::StaticPrivateKey floodfill(filled(5));
  const primitives::Lease reply{primitives::RouterId::from(filled(6)), primitives::TunnelId(77),
                                std::chrono::seconds(1'700'000'600)};
  const auto now = std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250);
  const std::vector<std::uint8_t> lease_set(300, 0x5a);
  const auto store = lease_set_store(filled(4), lease_set, 99, reply);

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
  crypto::EphemeralPrivateKey ephemeral(filled(9));
  const auto ephemeral_public = ephemeral.public_key();
  auto key = noise.derive_outbound_garlic_key(floodfill.public_key(), std::move(ephemeral)).value();
  crypto::chachapoly::ChaChaPoly cipher(key.key.span());
  ASSERT_TRUE(cipher.encrypt_with_ad(key.associated_data, payload).ok());
  const auto len = static_cast<std::uint32_t>(32 + payload.size());
  std::vector<std::uint8_t> expected;
  expected.reserve(4 + len);
  for (int shift = 24; shift >= 0; shift -= 8) expected.push_back(static_cast<std::uint8_t>(len >> shift));
  for (auto b : ephemeral_public.bytes()) expected.push_back(b);
  for (auto b : payload) expected.push_back(b);
  EXPECT_EQ(message->payload, expected);
}

TEST(FloodfillGarlic, RefusesAFloodfillKeyOfSmallOrder) {
  const tunnel::NoiseContext noise(crypto::StaticPrivateKey(filled(3)), filled(4));
  std::array<std::uint8_t, 32> order_one{};
  order_one[0] = 1;  // the point of order 1; the all-zero key is of small order as well
  for (const auto& bad : {std::array<std::uint8_t, 32>{}, order_one}) {
    GarlicRandomness randomness{1, 2, filled(9)};
    const std::vector<std::uint8_t> body(40, 1);
    auto sealed = seal_for_floodfill(noise, crypto::StaticPublicKey(bad), i2np::MessageType::DatabaseLookup, body,
                                     std::chrono::seconds(1'700'000'000), randomness);
    EXPECT_FALSE(sealed.ok());
    EXPECT_EQ(randomness.ephemeral_key, filled(0));
  }
}

}  // namespace
}  // namespace korvalen_core::destination::publisher
