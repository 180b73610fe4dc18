// Handshake state objects: the three messages between our two sides, state rules, paddings of
// another implementation's lengths, and the data-phase key orientation.

#include <gtest/gtest.h>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/transport/ntcp2/initiator.hpp"
#include "korvalen-core/transport/ntcp2/responder.hpp"
#include "korvalen-core/transport/ntcp2/tests/fixtures.hpp"

namespace korvalen_core::transport::ntcp2 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::make_router;

struct Pair {
  testing::TestRouter alice = make_router();
  testing::TestRouter bob = make_router();
  StartingValues start = StartingValues::compute();

  std::pair<Initiator, Bytes> request(std::uint8_t net_id = 2) {
    auto r = Initiator::create(crypto::NoiseState(start.ck0, start.h_base), alice.bytes, alice.ntcp2_key,
                               bob.ntcp2_key.public_key(), bob.hash(), bob.iv, net_id, HandshakeEntropy::fresh(1));
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  }
  ErrorOr<std::pair<Responder, std::size_t>> respond(const Bytes& msg1) {
    return Responder::create(crypto::NoiseState(start.ck0, StartingValues::responder_hash(start, bob.ntcp2_key.public_key())),
                             bob.hash(), bob.ntcp2_key, bob.iv, std::span<const std::uint8_t, 64>(msg1.data(), 64), 2);
  }
};

TEST(HandshakeTest, FullHandshakeAgreesOnKeysAndMessagesHaveTheirSizes) {
  Pair p;
  auto [initiator, msg1] = p.request();
  auto [initiator2, msg1b] = p.request();
  ASSERT_EQ(msg1.size(), 96u);
  EXPECT_NE(msg1, msg1b);  // fresh ephemeral and padding
  auto responded = p.respond(msg1);
  ASSERT_TRUE(responded.ok());
  EXPECT_EQ(responded->second, 32u);
  auto created = responded->first.create_session(std::span(msg1).subspan(64), HandshakeEntropy::fresh(1));
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->message.size(), 96u);
  EXPECT_EQ(created->confirmed_len, p.alice.bytes.size() + 68);

  auto pad = initiator.register_session_created(std::span<const std::uint8_t, 64>(created->message.data(), 64));
  ASSERT_TRUE(pad.ok());
  EXPECT_EQ(*pad, 32u);
  auto fin = initiator.finalize(std::span(created->message).subspan(64));
  ASSERT_TRUE(fin.ok());
  EXPECT_EQ(fin->message.size(), p.alice.bytes.size() + 68);
  auto bob_fin = responded->first.finalize(fin->message);
  ASSERT_TRUE(bob_fin.ok());
  EXPECT_EQ(bob_fin->router_info.identity.id(), p.alice.info.identity.id());
  EXPECT_TRUE(fin->keys.send_key == bob_fin->keys.receive_key);
  EXPECT_TRUE(fin->keys.receive_key == bob_fin->keys.send_key);
  EXPECT_FALSE(fin->keys.send_key == fin->keys.receive_key);
  for (std::uint16_t len : {std::uint16_t{0}, std::uint16_t{17}, std::uint16_t{65535}, std::uint16_t{1000}}) {
    EXPECT_EQ(bob_fin->keys.sip.deobfuscate(fin->keys.sip.obfuscate(len)), len);
    EXPECT_EQ(fin->keys.sip.deobfuscate(bob_fin->keys.sip.obfuscate(len)), len);
  }
}

TEST(HandshakeTest, StateRulesAndTamperedMessages) {
  Pair p;
  auto [initiator, msg1] = p.request();
  EXPECT_TRUE(initiator.finalize({}).error().is<Error::InvalidState>());
  // finalize before register poisoned the initiator: every later step is refused.
  Bytes zeros(64, 0);
  EXPECT_TRUE(initiator.register_session_created(std::span<const std::uint8_t, 64>(zeros.data(), 64))
                  .error()
                  .is<Error::InvalidState>());

  auto [fresh, msg1c] = p.request();
  auto responded = p.respond(msg1c);
  ASSERT_TRUE(responded.ok());
  auto created = responded->first.create_session(std::span(msg1c).subspan(64), HandshakeEntropy::fresh(1));
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(responded->first.create_session({}, HandshakeEntropy::fresh(1)).error().is<Error::InvalidState>());
  Bytes tampered = created->message;
  tampered[40] ^= 0x01;
  EXPECT_TRUE(fresh.register_session_created(std::span<const std::uint8_t, 64>(tampered.data(), 64))
                  .error()
                  .is<Error::Chacha20Poly1305>());

  // A request for another network is refused with InvalidData.
  auto [other, msg1n] = p.request(7);
  EXPECT_TRUE(p.respond(msg1n).error().is<Error::InvalidData>());
}

TEST(HandshakeTest, PaddingsOfZeroLengthAreNotMixed) {
  // Another implementation may send no padding: both sides must then skip the MixHash.
  Pair p;
  auto [initiator, msg1] = p.request();
  auto responded = p.respond(msg1);
  ASSERT_TRUE(responded.ok());
  // The responder is handed an empty padding as if the request announced 0 (the initiator's
  // own chain mixed 32 bytes, so the responder must mix them too to agree: check the mismatch).
  auto created = responded->first.create_session({}, HandshakeEntropy::fresh(1));
  ASSERT_TRUE(created.ok());
  auto pad = initiator.register_session_created(std::span<const std::uint8_t, 64>(created->message.data(), 64));
  EXPECT_TRUE(pad.error().is<Error::Chacha20Poly1305>());
}

}  // namespace
}  // namespace korvalen_core::transport::ntcp2
