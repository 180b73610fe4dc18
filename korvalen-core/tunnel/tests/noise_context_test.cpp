/*
 * Checks the Noise_N key agreement by redoing its steps with plain SHA-256, Diffie-Hellman, HKDF
 * and ChaChaPoly calls. One test rebuilds the starting hash states of a context, and the others
 * derive garlic keys on the sending side and compare them with, or use them against, the receiving
 * side. The keys are fixed byte patterns, so each run computes the same values.
 */
#include "korvalen-core/tunnel/noise_context.hpp"

#include <gtest/gtest.h>

#include <string>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hkdf.hpp"

namespace korvalen_core::tunnel {
namespace {

std::array<std::uint8_t, 32> filled(std::uint8_t byte) {
  std::array<std::uint8_t, 32> out;
  out.fill(byte);
  return out;
}

// Key and hash are set separately, so a test can change one and hold the other still.
NoiseContext context_of(std::uint8_t key_byte, std::uint8_t hash_byte) {
  const auto key = filled(key_byte);
  const auto hash = filled(hash_byte);
  return NoiseContext::create(crypto::StaticPrivateKey(key), hash);
}

TEST(NoiseContext, ConstructionFixesTheProtocolStatesOnce) {
  const auto context = context_of(7, 9);
  const std::string name = "Noise_N_25519_ChaChaPoly_SHA256";
  std::array<std::uint8_t, 32> chaining_key{};
  // The protocol name has 31 characters, and Noise pads a name of up to 32 bytes with zeros
  // instead of hashing it. The array is zeroed first, so its last byte is that padding.
  std::copy(name.begin(), name.end(), chaining_key.begin());
  EXPECT_TRUE(std::equal(chaining_key.begin(), chaining_key.end(), context.chaining_key().begin()));
  const auto outbound = crypto::sha256(chaining_key);
  EXPECT_TRUE(std::equal(outbound.begin(), outbound.end(), context.outbound_state().begin()));
  // The outbound state depends on the protocol name alone; mixing in the owner's public key gives
  // the inbound state.
  const auto inbound = crypto::sha256({outbound, context.public_key().bytes()});
  EXPECT_TRUE(std::equal(inbound.begin(), inbound.end(), context.inbound_state().begin()));
  EXPECT_EQ(context.local_hash()[0], 9);

  // Only the owner's key changes the inbound state; copies share everything.
  const auto other = context_of(8, 9);
  EXPECT_TRUE(std::equal(other.outbound_state().begin(), other.outbound_state().end(), outbound.begin()));
  EXPECT_FALSE(std::equal(other.inbound_state().begin(), other.inbound_state().end(), inbound.begin()));
  const auto copy = context;
  // Comparing the data pointers proves that a copy shares storage, where equal contents would not.
  EXPECT_EQ(copy.inbound_state().data(), context.inbound_state().data());
}

// The recipient's side of Noise_N, written out: what it derives from the ephemeral public key
// must open what the sender sealed.
TEST(NoiseContext, OutboundGarlicKeyOpensAtTheRecipient) {
  const auto sender = context_of(1, 1);
  const auto recipient = context_of(2, 2);
  const auto ephemeral_bytes = filled(0x42);
  crypto::EphemeralPrivateKey ephemeral(ephemeral_bytes);
  // The public half must be read before the private key is moved into the derivation.
  const auto ephemeral_public = ephemeral.public_key();

  auto derived = sender.derive_outbound_garlic_key(recipient.public_key(), std::move(ephemeral));
  ASSERT_TRUE(derived.ok());
  std::vector<std::uint8_t> sealed = {'g', 'a', 'r', 'l', 'i', 'c'};
  crypto::chachapoly::ChaChaPoly seal(derived.value().key.span());
  ASSERT_TRUE(seal.encrypt_with_ad(derived.value().associated_data, sealed).ok());

  // The recipient's secret with the ephemeral public key gives the same shared secret as the
  // sender's ephemeral secret with the recipient's public key.
  auto dh = recipient.local_key().diffie_hellman(ephemeral_public);
  ASSERT_TRUE(dh.ok());
  // The second output is the cipher key; the first, the next chaining key, is not needed for a
  // single message.
  auto [chaining_key, key] = crypto::hkdf::derive_pair(recipient.chaining_key(), dh.value().span());
  // The associated data has to match the sender's byte for byte, or the tag check fails even with
  // the right key.
  const auto ad = crypto::sha256({recipient.inbound_state(), ephemeral_public.bytes()});
  crypto::chachapoly::ChaChaPoly open(key.span());
  ASSERT_TRUE(open.decrypt_with_ad(ad, sealed).ok());
  EXPECT_EQ(std::string(sealed.begin(), sealed.end()), "garlic");
}

// With a small-order point the shared secret does not depend on the ephemeral key, so the
// derivation has to return an error and no key.
TEST(NoiseContext, SmallOrderRemoteKeyIsRefused) {
  const auto sender = context_of(1, 1);
  const std::array<std::uint8_t, 32> zero{};
  auto derived = sender.derive_outbound_garlic_key(crypto::StaticPublicKey(zero),
                                                   crypto::EphemeralPrivateKey(filled(3)));
  EXPECT_FALSE(derived.ok());
}

// The tunnel test sends garlic to the router's own key: both sides must agree.
TEST(NoiseContext, InboundGarlicKeyMatchesOutboundToOwnKey) {
  const auto context = context_of(3, 3);
  crypto::EphemeralPrivateKey ephemeral(filled(0x61));
  const auto ephemeral_public = ephemeral.public_key();
  auto outbound = context.derive_outbound_garlic_key(context.public_key(), std::move(ephemeral));
  ASSERT_TRUE(outbound.ok());
  auto inbound = context.derive_inbound_garlic_key(ephemeral_public.bytes());
  ASSERT_TRUE(inbound.ok());
  EXPECT_EQ(inbound.value().key, outbound.value().key);
  EXPECT_EQ(inbound.value().associated_data, outbound.value().associated_data);

  // A low-order ephemeral key reads as a message that does not decrypt.
  std::array<std::uint8_t, 32> zero{};
  auto refused = context.derive_inbound_garlic_key(zero);
  ASSERT_FALSE(refused.ok());
  // The error kind matters as well: it is the one for a failed decryption, not a separate key
  // error.
  EXPECT_TRUE(std::holds_alternative<Error::Chacha20Poly1305>(refused.error().value()));
}

}  // namespace
}  // namespace korvalen_core::tunnel
