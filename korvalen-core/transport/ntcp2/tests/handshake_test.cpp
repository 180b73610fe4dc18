// Handshake state objects: the three messages between our two sides, state rules, paddings of
// another implementation's lengths, and the data-phase key orientation.

#include <gtest/gtest.h>

#include "korvalen-core/crypto/aes/cbc.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/transport/ntcp2/initiator.hpp"
#include "korvalen-core/transport/ntcp2/message_block.hpp"
#include "korvalen-core/transport/ntcp2/responder.hpp"
#include "korvalen-core/transport/ntcp2/tests/fixtures.hpp"

namespace korvalen_core::transport::ntcp2 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::make_router;

// Runs NTCP2 handshakes in memory between two generated routers, with alice dialling and bob
// answering. The path is request, respond on the first 64 bytes, create_session with the padding
// that follows, register_session_created on the reply's first 64 bytes, then finalize on alice's
// side and last on bob's. Both sides start from the same StartingValues and must mix the same
// bytes in the same order, because the running hash is the associated data of the next sealed part
// and a difference shows up there as a failed opening. Some tests walk this path, some break it at
// one step, and the last two replace one side with a hand-computed chain.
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
  // Reads exactly 64 bytes, so msg1 must be at least that long. The number returned with the
  // responder is the padding length the request announced, which the caller still has to hand to
  // create_session. The expected network id is fixed at 2, whatever request() was given.
  ErrorOr<std::pair<Responder, std::size_t>> respond(const Bytes& msg1) {
    // The responder starts from a hash that already covers bob's static key, while the initiator
    // starts from h_base and mixes that key in itself.
    return Responder::create(crypto::NoiseState(start.ck0, StartingValues::responder_hash(start, bob.ntcp2_key.public_key())),
                             bob.hash(), bob.ntcp2_key, bob.iv, std::span<const std::uint8_t, 64>(msg1.data(), 64), 2);
  }
};

TEST(HandshakeTest, FullHandshakeAgreesOnKeysAndMessagesHaveTheirSizes) {
  Pair p;
  auto [initiator, msg1] = p.request();
  auto [initiator2, msg1b] = p.request();
  // 32 bytes of encrypted ephemeral key, 32 of sealed options (16 plus a 16-byte tag) and 32 of
  // padding.
  ASSERT_EQ(msg1.size(), 96u);
  EXPECT_NE(msg1, msg1b);  // fresh ephemeral and padding
  auto responded = p.respond(msg1);
  ASSERT_TRUE(responded.ok());
  EXPECT_EQ(responded->second, 32u);
  // Everything after byte 64 is the padding. It is not encrypted, but it goes into the hash, so it
  // has to be passed on unchanged.
  auto created = responded->first.create_session(std::span(msg1).subspan(64), HandshakeEntropy::fresh(1));
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->message.size(), 96u);
  // 68 is 48 for part 1 (a 32-byte static key and its tag) plus 20 around the router info in part
  // 2: a 3-byte block header, a flag byte and a 16-byte tag.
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
  // Each side's send key must be the other's receive key. The inequality below catches a split
  // that hands out one key for both directions, which these two checks alone would let through.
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

  // A new request is needed because the first initiator no longer accepts any step.
  auto [fresh, msg1c] = p.request();
  auto responded = p.respond(msg1c);
  ASSERT_TRUE(responded.ok());
  auto created = responded->first.create_session(std::span(msg1c).subspan(64), HandshakeEntropy::fresh(1));
  ASSERT_TRUE(created.ok());
  // The responder has already sent its reply, so a second create_session is refused on its state,
  // before the empty padding matters.
  EXPECT_TRUE(responded->first.create_session({}, HandshakeEntropy::fresh(1)).error().is<Error::InvalidState>());
  Bytes tampered = created->message;
  // Byte 40 lies in the sealed options (bytes 32 to 63), so the ephemeral key in front still
  // decrypts correctly and it is the authentication that fails.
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
  // The empty padding is accepted here although the request announced 32 bytes. The two hashes
  // differ from now on, but nothing has compared them yet.
  ASSERT_TRUE(created.ok());
  auto pad = initiator.register_session_created(std::span<const std::uint8_t, 64>(created->message.data(), 64));
  // The reply's options were sealed with the responder's hash as associated data, so opening them
  // is the first step at which the missing 32 bytes show.
  EXPECT_TRUE(pad.error().is<Error::Chacha20Poly1305>());
}

TEST(HandshakeTest, TruncatedSessionConfirmedIsRefused) {
  // The responder reads 48 + m3p2len bytes as announced; shorter part 2s (down to none, as
  // m3p2len 0 gives) fail to authenticate.
  Pair p;
  // 0 leaves part 2 empty, 15 is one byte less than a tag, and 16 is the length of a tag with no
  // ciphertext. The value 1 is a marker for dropping the last byte, not a length.
  for (std::size_t cut : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{1}}) {
    SCOPED_TRACE(cut);
    // Each cut gets its own handshake, since the state objects go through their steps only once.
    auto [initiator, msg1] = p.request();
    auto responded = p.respond(msg1);
    ASSERT_TRUE(responded.ok());
    auto created = responded->first.create_session(std::span(msg1).subspan(64), HandshakeEntropy::fresh(1));
    ASSERT_TRUE(created.ok());
    ASSERT_TRUE(initiator.register_session_created(std::span<const std::uint8_t, 64>(created->message.data(), 64)).ok());
    auto fin = initiator.finalize(std::span(created->message).subspan(64));
    ASSERT_TRUE(fin.ok());
    // cut 1: one byte short of the whole; otherwise 48 + cut bytes.
    const std::size_t len = cut == 1 ? fin->message.size() - 1 : 48 + cut;
    const Bytes truncated(fin->message.begin(), fin->message.begin() + static_cast<std::ptrdiff_t>(len));
    auto bob_fin = responded->first.finalize(truncated);
    ASSERT_FALSE(bob_fin.ok());
    // Parts too short to hold a tag must give the same error as a wrong tag, not a separate length
    // error.
    EXPECT_TRUE(bob_fin.error().is<Error::Chacha20Poly1305>());
  }
}

// The counterpart of each test below is written out step by step with the Noise primitives, so
// that the layouts and the order of the chain are checked against something other than the
// state objects themselves.
struct HandChain {
  crypto::NoiseState noise;
  // Returns a copy in the fixed-size array form that is passed to split_data_phase.
  std::array<std::uint8_t, 32> ck() const {
    std::array<std::uint8_t, 32> out;
    std::copy(noise.ck().span().begin(), noise.ck().span().end(), out.begin());
    return out;
  }
};

// Encrypts its own copy in place and returns it 16 bytes longer, with the tag at the end: 16 bytes
// of options become 32.
Bytes seal(std::span<const std::uint8_t, 32> key, std::uint64_t nonce, std::span<const std::uint8_t> ad, Bytes plain) {
  auto cipher = crypto::chachapoly::ChaChaPoly::with_nonce(key, nonce);
  EXPECT_TRUE(cipher.encrypt_with_ad(ad, plain).ok());
  return plain;
}

// Gives nullopt when authentication fails, so that the calling test can stop with its own ASSERT;
// otherwise the plaintext without its tag.
std::optional<Bytes> open(std::span<const std::uint8_t, 32> key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                          Bytes sealed) {
  auto cipher = crypto::chachapoly::ChaChaPoly::with_nonce(key, nonce);
  if (!cipher.decrypt_with_ad(ad, sealed).ok()) return std::nullopt;
  return sealed;
}

TEST(HandshakeTest, SessionCreatedWithoutPaddingFromAnotherImplementation) {
  Pair p;
  auto [initiator, msg1] = p.request();
  ASSERT_EQ(msg1.size(), 96u);
  const auto bob_hash = p.bob.hash();

  // Responder by hand: X under AES-CBC (router hash, published IV), es, options 1, padding 1.
  HandChain bob{crypto::NoiseState(p.start.ck0, StartingValues::responder_hash(p.start, p.bob.ntcp2_key.public_key()))};
  std::array<std::uint8_t, 32> x_bytes;
  std::copy_n(msg1.begin(), 32, x_bytes.begin());
  // The key is exactly two AES blocks, so CBC needs no padding and the length stays 32.
  crypto::aes::cbc::Aes::new_decryptor(bob_hash, p.bob.iv).decrypt_in_place(x_bytes);
  const crypto::StaticPublicKey x(x_bytes);
  // The hash takes the decrypted key, not its encrypted form on the wire, and must do so before
  // the options are opened, since they are bound to it.
  bob.noise.mix_hash(x);
  auto k1 = bob.noise.mix_key(p.bob.ntcp2_key, x);
  ASSERT_TRUE(k1.ok());
  auto options1 = open(k1->span(), 0, bob.noise.h(), Bytes(msg1.begin() + 32, msg1.begin() + 64));
  ASSERT_TRUE(options1.has_value());
  const auto request = RequestOptions::parse(*options1);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->network_id, 2);
  EXPECT_EQ(request->version, 2);
  EXPECT_EQ(request->padding_len, 32);
  EXPECT_EQ(request->m3p2len, p.alice.bytes.size() + 20);
  // The options are mixed as sealed on the wire, and the padding in a second MixHash. One call
  // over all 64 bytes would give a different hash.
  bob.noise.mix_hash(std::span(msg1).subspan(32, 32)).mix_hash(std::span(msg1).subspan(64, 32));

  // SessionCreated announcing padding length 0: Y continues the CBC chain of X, ee, options 2.
  auto y = crypto::EphemeralPrivateKey::random();
  const auto y_public = y.public_key();
  bob.noise.mix_hash(y_public);
  auto k2 = bob.noise.mix_key(y, x);
  ASSERT_TRUE(k2.ok());
  Bytes msg2(y_public.bytes().begin(), y_public.bytes().end());
  // The IV is the last ciphertext block of X, bytes 16 to 31 of message 1, as if X and Y were one
  // CBC stream.
  crypto::aes::cbc::Aes::new_encryptor(bob_hash, std::span<const std::uint8_t, 16>(msg1.data() + 16, 16))
      .encrypt_in_place(msg2);
  const auto options2 = CreatedOptions{0, 12345}.serialize();
  const auto sealed2 = seal(k2->span(), 0, bob.noise.h(), Bytes(options2.begin(), options2.end()));
  msg2.insert(msg2.end(), sealed2.begin(), sealed2.end());
  ASSERT_EQ(msg2.size(), 64u);
  // With a padding length of 0 the chain stops here. Mixing an empty string would still change the
  // hash, so the step has to be left out altogether.
  bob.noise.mix_hash(sealed2);

  auto pad = initiator.register_session_created(std::span<const std::uint8_t, 64>(msg2.data(), 64));
  ASSERT_TRUE(pad.ok());
  EXPECT_EQ(*pad, 0u);
  auto fin = initiator.finalize({});
  ASSERT_TRUE(fin.ok());
  ASSERT_EQ(fin->message.size(), p.alice.bytes.size() + 68);

  // SessionConfirmed by hand: part 1 under k2 at nonce 1, se, part 2 one RouterInfo block.
  const Bytes part1_wire(fin->message.begin(), fin->message.begin() + 48);
  // Nonce 1, because k2 already sealed the options of message 2 at nonce 0.
  auto s_bytes = open(k2->span(), 1, bob.noise.h(), part1_wire);
  ASSERT_TRUE(s_bytes.has_value());
  const auto alice_static = p.alice.ntcp2_key.public_key();
  EXPECT_EQ(*s_bytes, Bytes(alice_static.bytes().begin(), alice_static.bytes().end()));
  bob.noise.mix_hash(part1_wire);
  // The responder combines its ephemeral key with alice's static key, known only since part 1 was
  // opened. Alice reaches the same secret from her static key and Y.
  auto k3 = bob.noise.mix_key(y, alice_static);
  ASSERT_TRUE(k3.ok());
  const Bytes part2_wire(fin->message.begin() + 48, fin->message.end());
  auto block = open(k3->span(), 0, bob.noise.h(), part2_wire);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(*block, MessageBlock::new_router_info(p.alice.bytes));
  bob.noise.mix_hash(part2_wire);

  // The split takes the final hash, so part 2 must be mixed in first.
  const auto bob_keys = split_data_phase(bob.ck(), bob.noise.h(), Role::Responder);
  EXPECT_TRUE(fin->keys.send_key == bob_keys.receive_key);
  EXPECT_TRUE(fin->keys.receive_key == bob_keys.send_key);
  // Working copies: bob_keys is const, and masking a length changes the state.
  auto bob_sip = bob_keys.sip;
  auto alice_sip = fin->keys.sip;
  for (std::uint16_t len : {std::uint16_t{52}, std::uint16_t{1000}, std::uint16_t{16}}) {
    EXPECT_EQ(bob_sip.deobfuscate(alice_sip.obfuscate(len)), len);
    EXPECT_EQ(alice_sip.deobfuscate(bob_sip.obfuscate(len)), len);
  }
}

TEST(HandshakeTest, SessionRequestWithoutPaddingFromAnotherImplementation) {
  Pair p;
  const auto bob_hash = p.bob.hash();
  const auto rs = p.bob.ntcp2_key.public_key();

  // Initiator by hand: 64 bytes, padding length 0 in options 1.
  HandChain alice{crypto::NoiseState(p.start.ck0, p.start.h_base)};
  auto e = crypto::EphemeralPrivateKey::random();
  const auto e_public = e.public_key();
  // Bob's static key comes first, which brings h_base to the hash the responder starts from; the
  // ephemeral key follows.
  alice.noise.mix_hash(rs).mix_hash(e_public);
  auto k1 = alice.noise.mix_key(e, rs);
  ASSERT_TRUE(k1.ok());
  Bytes msg1(e_public.bytes().begin(), e_public.bytes().end());
  crypto::aes::cbc::Aes::new_encryptor(bob_hash, p.bob.iv).encrypt_in_place(msg1);
  const auto options1 =
      RequestOptions{2, 2, 0, static_cast<std::uint16_t>(p.alice.bytes.size() + 20), 99}.serialize();
  const auto sealed1 = seal(k1->span(), 0, alice.noise.h(), Bytes(options1.begin(), options1.end()));
  msg1.insert(msg1.end(), sealed1.begin(), sealed1.end());
  ASSERT_EQ(msg1.size(), 64u);
  alice.noise.mix_hash(sealed1);

  auto responded = p.respond(msg1);
  ASSERT_TRUE(responded.ok());
  EXPECT_EQ(responded->second, 0u);
  auto created = responded->first.create_session({}, HandshakeEntropy::fresh(1));
  ASSERT_TRUE(created.ok());
  ASSERT_EQ(created->message.size(), 96u);
  // Worked out from the announced m3p2len: 48 for part 1 plus the router info size and 20.
  EXPECT_EQ(created->confirmed_len, p.alice.bytes.size() + 68);
  const Bytes& msg2 = created->message;

  std::array<std::uint8_t, 32> y_bytes;
  std::copy_n(msg2.begin(), 32, y_bytes.begin());
  // The IV comes from message 1 as sent, so msg1 must still hold the encrypted key here.
  crypto::aes::cbc::Aes::new_decryptor(bob_hash, std::span<const std::uint8_t, 16>(msg1.data() + 16, 16))
      .decrypt_in_place(y_bytes);
  const crypto::StaticPublicKey y(y_bytes);
  alice.noise.mix_hash(y);
  auto k2 = alice.noise.mix_key(e, y);
  ASSERT_TRUE(k2.ok());
  auto options2 = open(k2->span(), 0, alice.noise.h(), Bytes(msg2.begin() + 32, msg2.begin() + 64));
  ASSERT_TRUE(options2.has_value());
  const auto reply = CreatedOptions::parse(*options2);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->padding_len, 32);
  // This is the 1 given to HandshakeEntropy::fresh, not the 99 from the request.
  EXPECT_EQ(reply->timestamp, 1u);
  EXPECT_EQ((*options2)[0], 0);
  EXPECT_EQ((*options2)[1], 0);
  alice.noise.mix_hash(std::span(msg2).subspan(32, 32)).mix_hash(std::span(msg2).subspan(64, 32));

  const auto s = p.alice.ntcp2_key.public_key();
  // Sealed under the hash as it stands before part 1; only afterwards is the sealed part mixed in,
  // ready for part 2.
  const auto part1 = seal(k2->span(), 1, alice.noise.h(), Bytes(s.bytes().begin(), s.bytes().end()));
  alice.noise.mix_hash(part1);
  // From this side the secret is alice's static key with Y. The new key k3 starts again at nonce
  // 0.
  auto k3 = alice.noise.mix_key(p.alice.ntcp2_key, y);
  ASSERT_TRUE(k3.ok());
  const auto part2 = seal(k3->span(), 0, alice.noise.h(), MessageBlock::new_router_info(p.alice.bytes));
  alice.noise.mix_hash(part2);
  Bytes msg3 = part1;
  msg3.insert(msg3.end(), part2.begin(), part2.end());
  ASSERT_EQ(msg3.size(), created->confirmed_len);

  auto bob_fin = responded->first.finalize(msg3);
  ASSERT_TRUE(bob_fin.ok());
  // The role decides which of the two derived keys is for sending, so the hand-made side must pass
  // Initiator to mirror bob's result.
  const auto alice_keys = split_data_phase(alice.ck(), alice.noise.h(), Role::Initiator);
  EXPECT_TRUE(alice_keys.send_key == bob_fin->keys.receive_key);
  EXPECT_TRUE(alice_keys.receive_key == bob_fin->keys.send_key);
}

}  // namespace
}  // namespace korvalen_core::transport::ntcp2
