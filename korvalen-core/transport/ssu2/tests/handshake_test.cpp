/*
 * Runs the dialling side of the SSU2 handshake in memory against a test responder, with fixed
 * entropy and with the time passed in as a number. Datagrams go from one side to the other by
 * hand: TokenRequest, Retry, SessionRequest, SessionCreated, SessionConfirmed and the first data
 * packet, which completes the handshake. feed() prepares a datagram the way the socket would
 * before the handshake sees it, and sent() takes the reply out of the resulting step. Further
 * tests repeat, forge or misplace one packet, and the last ones check padding lengths, the
 * smallest Retry and the key lookups.
 */
#include "korvalen-core/transport/ssu2/session/pending/outbound_handshake.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/transport/ssu2/message/router_keys.hpp"
#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"
#include "korvalen-core/transport/ssu2/tests/forwarded.hpp"
#include "korvalen-core/transport/ssu2/tests/test_bytes.hpp"
#include "korvalen-core/transport/ssu2/tests/test_responder.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

using testing::to_hex;

const auto kAliceAddress = *korvalen_base::net::SocketAddr::parse("10.0.0.1:4001");

// The seeds are constants, so all Pair objects hold the same keys; feed() relies on this when it
// uses a Pair of its own.
struct Pair {
  testing::TestRouter alice = testing::make_router(1);
  testing::TestRouter bob = testing::make_router(2);
};

std::array<std::uint8_t, 32> fixed(std::uint8_t seed) { return testing::key_of(seed); }

// Two calls with the same arguments give handshakes with the same ids and entropy, so a packet
// made for one fits the other. remote_static replaces just the key handed over as the remote's;
// the initial noise state still comes from Bob's own key. The id 0x2222 has to match the local id
// in feed().
OutboundHandshake alice_for(const Pair& p, std::uint8_t net_id = 2,
                            std::optional<crypto::StaticPublicKey> remote_static = std::nullopt) {
  const auto bob_static = p.bob.static_key.public_key();
  PacketEntropy token_request{0x0a0b0c0d, 1'700'000'000, std::vector<std::uint8_t>(20, 0x44)};
  SessionRequestEntropy session_request{crypto::EphemeralPrivateKey(fixed(40)), 0x01020304,
                                        std::vector<std::uint8_t>(33, 0x55)};
  return OutboundHandshake(
      OutboundHandshakeParams{primitives::RouterId::from(p.bob.info.identity.hash()), 0x1111, 0x2222,
                              initial_noise_state(bob_static), p.alice.static_key, remote_static.value_or(bob_static),
                              p.bob.intro_key, p.alice.intro_key, p.alice.bytes, net_id},
      token_request, std::move(session_request));
}

// Uses EXPECT and returns an empty packet on failure, because ASSERT cannot be used in a function
// that returns a value.
std::vector<std::uint8_t> sent(const ErrorOr<OutboundHandshake::Step>& step) {
  EXPECT_TRUE(step);
  if (!step) return {};
  const auto* send = std::get_if<OutboundHandshake::Send>(&*step);
  EXPECT_NE(send, nullptr);
  return send ? send->packet : std::vector<std::uint8_t>{};
}

// As the socket forwards it (Alice's own id 0x2222).
ErrorOr<OutboundHandshake::Step> feed(OutboundHandshake& h, std::vector<std::uint8_t> d, std::uint32_t now) {
  static const Pair keys;
  d = testing::forwarded(std::move(d), keys.alice.intro_key, keys.bob.intro_key, 0x2222);
  return h.on_packet(d, now);
}

// An error gives false too, so a true result also says that the handshake was not ended by the
// packet.
bool ignored(const ErrorOr<OutboundHandshake::Step>& step) {
  return step && std::holds_alternative<OutboundHandshake::Ignored>(*step);
}

// Opens a packet sealed with Bob's intro key (TokenRequest, Retry) and returns its blocks.
std::vector<Block> intro_key_blocks(std::vector<std::uint8_t> d, std::span<const std::uint8_t, 32> key,
                                    HeaderKind* kind_out = nullptr) {
  // The reader unmasks the header inside d itself: dst_id() does the first eight bytes and parse()
  // the rest. Both have to run before the packet number and the associated data are read from d
  // below.
  auto reader = HeaderReader::create(d, key);
  (void)reader->dst_id();
  auto kind = reader->parse(key);
  EXPECT_TRUE(kind);
  if (kind_out) *kind_out = *kind;
  // The packet number is stored with its highest byte first and serves as the nonce: bytes 00 00
  // 00 05 give 5.
  const std::uint32_t pkt = d[8] << 24 | d[9] << 16 | d[10] << 8 | d[11];
  auto cipher = crypto::chachapoly::ChaChaPoly::with_nonce(key, pkt);
  // The unmasked 32-byte long header is the associated data, so a change in it fails the check
  // just as a change in the payload does.
  EXPECT_TRUE(cipher.decrypt_with_ad_in_place(std::span(d).first(32), std::span(d).subspan(32)));
  // 48 is the header of 32 bytes plus the 16-byte tag at the end; a Retry of 68 bytes leaves 20
  // bytes of blocks.
  auto blocks = Block::parse_multiple(std::span(d).subspan(32, d.size() - 48));
  EXPECT_TRUE(blocks);
  return blocks.value_or(std::vector<Block>{});
}

TEST(OutboundHandshakeFlow, CompletesAgainstTheBuilderResponderWithTheSameKeys) {
  Pair p;
  auto alice = alice_for(p);
  testing::TestResponder bob(p.bob, kAliceAddress, testing::default_responder_inputs(7));

  auto token_request = alice.take_token_request();
  HeaderKind kind;
  auto blocks = intro_key_blocks(token_request, p.bob.intro_key, &kind);
  ASSERT_NE(kind.get<HeaderKind::TokenRequest>(), nullptr);
  EXPECT_EQ(kind.get<HeaderKind::TokenRequest>()->src_id, 0x2222u);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].get<Block::DateTime>()->timestamp, 1'700'000'000u);
  EXPECT_EQ(blocks[1].get<Block::Padding>()->padding.size(), 20u);

  auto retry = bob.on_datagram(token_request);
  ASSERT_TRUE(retry) << bob.last_error();
  auto session_request = sent(feed(alice, *retry, 1'700'000'002));
  EXPECT_EQ(alice.state_text(), "PendingSessionState::AwaitingSessionCreated { .. }");
  {
    // The token travels as the Retry's eight bytes.
    auto copy = session_request;
    // Reading unmasks in place, so this works on a copy; Bob needs the packet as it was sent.
    auto reader = HeaderReader::create(copy, p.bob.intro_key);
    (void)reader->dst_id();
    auto request = reader->parse(p.bob.intro_key);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->get<HeaderKind::SessionRequest>()->token, 0x1122334455667788u);
    EXPECT_EQ(to_hex(std::span(copy).subspan(24, 8)), "1122334455667788");
  }
  auto session_created = bob.on_datagram(session_request);
  ASSERT_TRUE(session_created) << bob.last_error();
  auto session_confirmed = sent(feed(alice, *session_created, 1'700'000'003));
  EXPECT_EQ(alice.state_text(), "PendingSessionState::AwaitingFirstAck");
  auto first_ack = bob.on_datagram(session_confirmed);
  ASSERT_TRUE(first_ack) << bob.last_error();
  EXPECT_EQ(bob.alice_intro_key(), p.alice.intro_key);
  ASSERT_EQ(bob.confirmed_blocks().size(), 1u);  // a RouterInfo block and no padding

  auto step = feed(alice, *first_ack, 1'700'000'004);
  ASSERT_TRUE(step) << step.error();
  auto* complete = std::get_if<OutboundHandshake::Complete>(&*step);
  ASSERT_NE(complete, nullptr);
  // Both sides derive the keys on their own, so equality in both directions shows that they agree
  // on the transcript as well as on which direction is ab and which is ba.
  EXPECT_EQ(complete->keys.ab.cipher_key, bob.keys().ab.cipher_key);
  EXPECT_EQ(complete->keys.ab.header_key, bob.keys().ab.header_key);
  EXPECT_EQ(complete->keys.ba.cipher_key, bob.keys().ba.cipher_key);
  EXPECT_EQ(complete->keys.ba.header_key, bob.keys().ba.header_key);
  EXPECT_FALSE(complete->keys.ab.cipher_key == complete->keys.ba.cipher_key);
  // The packet that proves Bob has the keys already carries data, so Complete passes its decrypted
  // payload on instead of dropping it.
  auto first_blocks = Block::parse_multiple(complete->first_pkt.payload);
  ASSERT_TRUE(first_blocks);
  EXPECT_TRUE((*first_blocks)[0].is<Block::Ack>());
}

TEST(OutboundHandshakeFlow, DuplicatesAndForgeriesAreIgnored) {
  Pair p;
  auto alice = alice_for(p);
  testing::TestResponder bob(p.bob, kAliceAddress, testing::default_responder_inputs(9));
  auto retry = testing::answer(bob, alice.take_token_request());
  auto session_request = sent(feed(alice, (retry), 1));
  // Capturing starts after the first Retry was accepted, so the counts cover just the packets that
  // follow.
  korvalen_base::log::CaptureLogs logs;
  EXPECT_TRUE(ignored(feed(alice, (retry), 2)));  // a second Retry
  EXPECT_EQ(logs.count("unexpected message, expected `SessionCreated`"), 1u);
  auto session_created = testing::answer(bob, session_request);
  auto session_confirmed = sent(feed(alice, (session_created), 3));
  EXPECT_TRUE(ignored(feed(alice, (session_created), 4)));  // a resent SessionCreated
  auto first_ack = testing::answer(bob, session_confirmed);

  // A Data header that reads correctly but a payload that does not authenticate.
  auto forged = first_ack;
  // Byte 20 lies behind the 16-byte short header, in the encrypted part.
  forged[20] ^= 0x80;
  EXPECT_TRUE(ignored(feed(alice, forged, 5)));
  EXPECT_EQ(logs.count("first data packet does not authenticate"), 1u);
  // Random bytes.
  EXPECT_TRUE(ignored(feed(alice, testing::pattern_bytes(60, 9), 5)));
  // The genuine packet still completes the handshake, which shows that the ignored ones left its
  // state and keys untouched.
  auto step = feed(alice, first_ack, 6);
  ASSERT_TRUE(step);
  EXPECT_TRUE(std::holds_alternative<OutboundHandshake::Complete>(*step));
}

TEST(OutboundHandshakeFlow, ErrorsEndTheHandshake) {
  Pair p;
  {
    SCOPED_TRACE("SessionCreated before any Retry");
    auto first = alice_for(p);
    testing::TestResponder bob(p.bob, kAliceAddress, testing::default_responder_inputs(3));
    auto retry = testing::answer(bob, first.take_token_request());
    auto session_created = testing::answer(bob, sent(feed(first, retry, 1)));
    // This handshake has the same ids and keys as the first, so the SessionCreated would fit it;
    // what is wrong is that it arrives while a Retry is awaited.
    auto second = alice_for(p);
    korvalen_base::log::CaptureLogs logs;
    auto step = feed(second, session_created, 1);
    // Read with the intro key as the second key, a SessionCreated cannot be told apart from noise.
    ASSERT_FALSE(step);
    EXPECT_EQ(second.state_text(), "PendingSessionState::Poisoned");
    // After an error, even a valid Retry is not processed. The call returns a Poisoned step rather
    // than a second error, so a caller has to check for both.
    auto again = feed(second, retry, 2);
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<OutboundHandshake::Poisoned>(*again));
    EXPECT_EQ(logs.count("outbound session state is poisoned"), 1u);
  }
  {
    SCOPED_TRACE("a TokenRequest where a Retry belongs");
    auto alice = alice_for(p);
    auto other = alice_for(p);
    // A TokenRequest is protected with Bob's intro key, as a Retry is, so its header can be read
    // and the message type decides. In this state a wrong type is an error, whereas a repeated
    // Retry in a later state is ignored.
    auto token_request = other.take_token_request();
    korvalen_base::log::CaptureLogs logs;
    auto step = feed(alice, token_request, 1);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error(), Error(error::Ssu2Error::UnexpectedMessage{}));
    EXPECT_EQ(logs.count("unexpected message, expected `Retry`"), 1u);
  }
  {
    SCOPED_TRACE("another network");
    // Bob's router keeps the default network id 2 and his responder answers all the same, so the
    // mismatch surfaces when Alice reads the Retry.
    auto alice = alice_for(p, 5);
    auto token_request = alice.take_token_request();
    HeaderKind kind;
    intro_key_blocks(token_request, p.bob.intro_key, &kind);
    EXPECT_EQ(kind.get<HeaderKind::TokenRequest>()->net_id, 5);
    testing::TestResponder bob(p.bob, kAliceAddress, testing::default_responder_inputs(3));
    auto retry = bob.on_datagram(token_request);
    ASSERT_TRUE(retry) << bob.last_error();
    auto step = feed(alice, *retry, 1);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error(), Error(error::Ssu2Error::NetworkMismatch{}));
  }
  {
    SCOPED_TRACE("a Retry that does not authenticate");
    auto alice = alice_for(p);
    testing::TestResponder bob(p.bob, kAliceAddress, testing::default_responder_inputs(3));
    auto retry = testing::answer(bob, alice.take_token_request());
    // Byte 40 is past the 32-byte header and, as the smallest Retry has 68 bytes, before the last
    // 24 bytes, from which the header masks are made. The header therefore still reads correctly
    // and the failure comes from the payload's tag.
    retry[40] ^= 1;
    auto step = feed(alice, retry, 1);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error(), Error(error::Ssu2Error::Chacha{}));
  }
  {
    SCOPED_TRACE("a remote static key of small order");
    // Only Alice's copy of the static key is replaced. The Retry is protected with an intro key
    // and still opens, so the error arises when the SessionRequest is to be built from the static
    // key.
    auto alice = alice_for(p, 2, crypto::StaticPublicKey(std::array<std::uint8_t, 32>{}));
    testing::TestResponder bob(p.bob, kAliceAddress, testing::default_responder_inputs(3));
    auto step = feed(alice, testing::answer(bob, alice.take_token_request()), 1);
    ASSERT_FALSE(step);
    EXPECT_EQ(alice.state_text(), "PendingSessionState::Poisoned");
  }
  {
    SCOPED_TRACE("short datagram");
    auto alice = alice_for(p);
    // One byte less than the 24 nonce bytes that unmasking a header takes. forwarded() hands such
    // a datagram on unchanged, so the handshake itself has to refuse it.
    auto step = feed(alice, testing::pattern_bytes(23, 1), 1);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error(), Error(error::Ssu2Error::NotEnoughBytes{}));
  }
}

TEST(HandshakePackets, PaddingLengthsAndSizes) {
  // The results fit a remainder of 128 plus 8, a range of 8 to 135: 0xffffff80 is a multiple of
  // 128 and gives 8 again. The handshake padding runs from 1 to 128 and the Retry padding from 1
  // to 64, so neither is ever empty.
  EXPECT_EQ(token_request_padding_len(0), 8u);
  EXPECT_EQ(token_request_padding_len(127), 135u);
  EXPECT_EQ(token_request_padding_len(0xffffff80u), 8u);
  EXPECT_EQ(handshake_padding_len(0), 1u);
  EXPECT_EQ(handshake_padding_len(0xffffffffu), 128u);
  EXPECT_EQ(retry_padding_len(0), 1u);
  EXPECT_EQ(retry_padding_len(0xffffffffu), 64u);

  // The smallest Retry still holds the 24 nonce bytes in its payload.
  const auto bob = testing::make_router(2);
  auto retry = RetryBuilder()
                   .with_dst_id(1)
                   .with_src_id(2)
                   .with_token(258)
                   .with_address(kAliceAddress)
                   .with_intro_key(bob.intro_key)
                   .with_entropy(PacketEntropy{5, 6, {0}})
                   .build();
  // Header 32, DateTime block 7, IPv4 Address block 9, Padding block 4 for a single byte, tag 16:
  // 68 in all. The 36 bytes after the header are enough for the 24 nonce bytes.
  EXPECT_EQ(retry.size(), 32u + 7 + 9 + 4 + 16);
  HeaderKind kind;
  auto blocks = intro_key_blocks(retry, bob.intro_key, &kind);
  // 258 is 0x0102, two different low bytes, so a token written or read in the wrong byte order
  // would not match.
  EXPECT_EQ(kind.get<HeaderKind::Retry>()->token, 258u);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].get<Block::Address>(), nullptr);  // Address blocks are read as skipped
  EXPECT_TRUE(blocks[1].is<Block::Unsupported>());
}

TEST(RouterKeys, LookupsNeedExactly32Bytes) {
  const auto router = testing::make_router(4);
  EXPECT_EQ(ssu2_intro_key(router.info), router.intro_key);
  auto static_key = ssu2_static_key(router.info);
  ASSERT_TRUE(static_key);
  EXPECT_TRUE(std::equal(static_key->begin(), static_key->end(), router.static_key.public_key().bytes().begin()));

  auto info = router.info;
  // This refers into the address entry, so it must not be used once the entry is erased further
  // down.
  auto& options = info.addresses.at(primitives::TransportKind::Ssu2).options;
  // Valid base64 that decodes to 31 bytes, so the length check alone has to refuse it; the next
  // value fails at decoding.
  options.insert(primitives::Str::from_static("i"), primitives::Str::from(crypto::base64_encode(std::vector<std::uint8_t>(31, 1))));
  EXPECT_FALSE(ssu2_intro_key(info));
  options.insert(primitives::Str::from_static("i"), primitives::Str::from_static("not base64!"));
  EXPECT_FALSE(ssu2_intro_key(info));
  info.addresses.erase(primitives::TransportKind::Ssu2);
  EXPECT_FALSE(ssu2_intro_key(info));
  EXPECT_FALSE(ssu2_static_key(info));
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
