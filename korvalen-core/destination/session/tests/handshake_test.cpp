// NewSession, NewSessionReply and the first ExistingSession between two key contexts.

#include <gtest/gtest.h>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/elligator2.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/destination/session/context.hpp"
#include "korvalen-core/destination/session/inbound.hpp"
#include "korvalen-core/destination/session/outbound.hpp"
#include "korvalen-core/destination/session/tests/test_random.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::destination::session {
namespace {

using testing::test_fill;
// A fixed time, so that the timestamp and expiration in the messages can be compared exactly.
constexpr auto kNow = std::chrono::seconds(1700000000);

DestinationId destination(std::uint8_t byte) {
  std::array<std::uint8_t, 32> hash;
  hash.fill(byte);
  return DestinationId::from(hash);
}

// Fills only the low two bytes of the big-endian length, which is enough for messages up to 65,535
// bytes; 100 bytes give 00 00 00 64.
std::vector<std::uint8_t> with_length(std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> out(4 + message.size());
  out[2] = static_cast<std::uint8_t>(message.size() >> 8);
  out[3] = static_cast<std::uint8_t>(message.size());
  std::copy(message.begin(), message.end(), out.begin() + 4);
  return out;
}

// Reads bytes 4 to 11, just after the length prefix, as a little-endian number, so the result
// compares directly with TagSetEntry::tag. The body must have at least 12 bytes.
std::uint64_t tag_of(std::span<const std::uint8_t> body) {
  std::uint64_t tag = 0;
  for (int i = 11; i >= 4; --i) tag = (tag << 8) | body[i];
  return tag;
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// An initiator and a responder with fresh static keys. Each test builds its own, so no session
// state passes between tests.
struct Pair {
  RatchetKeyContext alice{crypto::StaticPrivateKey::random(test_fill)};
  RatchetKeyContext bob{crypto::StaticPrivateKey::random(test_fill)};
  DestinationId alice_id = destination(1);
  DestinationId bob_id = destination(2);

  CreatedNewSession new_session(std::span<const std::uint8_t> payload = {}) {
    const auto lease_set = bytes("lease set bytes");
    auto created = alice.create_new_session(alice_id, bob_id, bob.public_key(), lease_set, payload, kNow, test_fill);
    // EXPECT rather than ASSERT, because ASSERT macros can only be used in functions that return
    // void.
    EXPECT_TRUE(created.ok());
    return std::move(created).value();
  }
  // Opens the message anew on each call, so the returned session has sent no replies yet.
  InboundRatchetSession inbound(const CreatedNewSession& ns) {
    auto opened = bob.decrypt_new_session(with_length(ns.message));
    EXPECT_TRUE(opened.ok());
    return InboundRatchetSession(std::move(opened).value());
  }
};

TEST(NewSession, OpensToTheSendersKeyAndPayloadWithEqualHandshakeState) {
  Pair p;
  const auto payload = bytes("hello");
  auto ns = p.new_session(payload);
  auto opened = p.bob.decrypt_new_session(with_length(ns.message));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->remote_static_key, p.alice.public_key());
  // Both ends must finish the message with the same chaining key and hash, since the tags and keys
  // of the replies are derived from them.
  EXPECT_TRUE(opened->chaining_key == ns.state.chaining_key);
  EXPECT_TRUE(opened->handshake_hash == ns.state.handshake_hash);

  auto parsed = i2np::garlic::GarlicMessage::parse(opened->payload);
  ASSERT_TRUE(parsed.has_value());
  // The order is fixed: the time, the store clove with the lease set, then the data clove that
  // exists because the payload is not empty.
  ASSERT_EQ(parsed->blocks.size(), 3u);
  EXPECT_EQ(std::get<i2np::garlic::block::DateTime>(parsed->blocks[0]).timestamp, 1700000000u);
  const auto& store = std::get<i2np::garlic::block::GarlicClove>(parsed->blocks[1]);
  EXPECT_EQ(store.message_type, i2np::MessageType::DatabaseStore);
  EXPECT_EQ(store.delivery_instructions.kind, i2np::garlic::DeliveryKind::Local);
  EXPECT_EQ(store.expiration, kNow + std::chrono::seconds(8));
  const auto& data = std::get<i2np::garlic::block::GarlicClove>(parsed->blocks[2]);
  EXPECT_EQ(data.message_type, i2np::MessageType::Data);
  EXPECT_EQ(data.delivery_instructions.kind, i2np::garlic::DeliveryKind::Destination);
  // The clove body is the payload behind its own four-byte big-endian length, here 5.
  EXPECT_EQ(std::vector<std::uint8_t>(data.message_body.begin(), data.message_body.end()),
            (std::vector<std::uint8_t>{0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}));
}

TEST(NewSession, BadMessagesFailWithoutState) {
  Pair p;
  auto ns = with_length(p.alice.seal_new_session(p.bob_id, p.bob.public_key(), {}, test_fill)->message);
  // The smallest possible message: 4 length bytes, 32 for the representative, 48 for the sealed
  // static key with its tag, and 16 for the tag of an empty payload. In the body these start at
  // offsets 0, 4, 36 and 84, which the cases below rely on.
  ASSERT_EQ(ns.size(), 100u);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    // Empty when the message must open.
    std::optional<SessionError> error;
    const char* log;
  };
  auto flipped = [&](std::size_t at) {
    auto copy = ns;
    copy[at] ^= 0x01;
    return copy;
  };
  // Byte 35 is the last of the representative, and 0xc0 covers its two top bits. The message must
  // still open, so these bits affect neither the decoded key nor the handshake hash.
  auto top_bits = ns;
  top_bits[35] ^= 0xc0;
  auto zero_key = ns;
  ASSERT_GE(zero_key.size(), 36u);
  std::fill(zero_key.begin() + 4, zero_key.begin() + 36, 0);
  // The expected log line shows which step refused the message. A changed ephemeral key is noticed
  // only when the static key section fails to open, because the keys derived from it differ; a
  // changed payload tag gets past that section and fails at the next.
  const Case cases[] = {
      {"100 bytes with an empty payload", ns, std::nullopt, nullptr},
      {"99 bytes", std::vector<std::uint8_t>(ns.begin(), ns.end() - 1), SessionError::Malformed,
       "`NewSession` message is too short"},
      {"padding bits of the representative", top_bits, std::nullopt, nullptr},
      {"representative decoding to u = 0", zero_key, SessionError::Malformed, "failed to elligator2-decode public key"},
      {"ephemeral key flipped", flipped(4), SessionError::Chacha, "failed decrypt static key section"},
      {"static key section flipped", flipped(40), SessionError::Chacha, "failed decrypt static key section"},
      {"static key tag flipped", flipped(83), SessionError::Chacha, "failed decrypt static key section"},
      {"payload tag flipped", flipped(99), SessionError::Chacha, "failed decrypt payload section"},
  };
  // One responder takes all cases in turn, so a failure that left something behind could disturb a
  // later case that must open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created per case, so a line from an earlier case cannot satisfy the check.
    korvalen_base::log::CaptureLogs logs;
    auto result = p.bob.decrypt_new_session(c.message);
    ASSERT_EQ(result.ok(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result->payload.empty());
    }
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
}

TEST(NewSession, PaddingBitsComeFromTheTweakAndCoverAllValues) {
  Pair p;
  std::set<int> seen;
  // There is no length prefix here, so byte 31 is the last of the representative and the shift
  // leaves its two padding bits. With uniform bits, the chance that 64 messages miss one of the
  // four values is about 1 in 25 million.
  for (int i = 0; i < 64; ++i) seen.insert(p.new_session().message[31] >> 6);
  EXPECT_EQ(seen.size(), 4u);
}

TEST(NewSession, RefusedKeysFailTheMessageOnly) {
  Pair p;
  const std::array<std::uint8_t, 32> zero{};
  auto to_zero = p.alice.seal_new_session(p.bob_id, crypto::StaticPublicKey(zero), {}, test_fill);
  ASSERT_FALSE(to_zero.ok());
  EXPECT_EQ(to_zero.error(), SessionError::InvalidKey);
  // An NS whose static key section carries all zeros (the unbound form) is refused at the
  // second agreement.
  auto ephemeral = crypto::elligator2::random_key_pair(test_fill);
  // Repeats the initiator's handshake by hand: the hashed protocol name becomes the chaining key,
  // its hash the handshake hash, and then the responder's static key and the ephemeral key are
  // mixed in. Any other order would give a different hash, and the section would fail with Chacha
  // instead.
  const auto name = crypto::sha256(label("Noise_IKelg2+hs2_25519_ChaChaPoly_SHA256"));
  Key32 ck(name);
  Key32 h(crypto::sha256(name));
  mix_hash(h, p.bob.public_key().bytes());
  // The decoded public key goes into the hash, not the representative that is sent.
  mix_hash(h, ephemeral.public_key.bytes());
  auto k = mix_key(ck, ephemeral.private_key, p.bob.public_key());
  std::vector<std::uint8_t> section(32, 0);
  // Sealing appends a 16-byte tag, which turns the 32 bytes into the 48 of a static key section.
  ASSERT_TRUE(crypto::chachapoly::ChaChaPoly(k->span()).encrypt_with_ad(h.span(), section).ok());
  std::vector<std::uint8_t> message(ephemeral.representative.begin(), ephemeral.representative.end());
  message.insert(message.end(), section.begin(), section.end());
  // Filler in place of a payload tag brings the message to the minimum length. It is never
  // checked: the expected error is InvalidKey, which comes before the payload is opened.
  message.resize(message.size() + 16);
  auto unbound = p.bob.decrypt_new_session(with_length(message));
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error(), SessionError::InvalidKey);
}

TEST(NewSessionReply, RepliesAreDerivedFromTheSameNewSessionAndOpenEachWithItsOwnTagSets) {
  Pair p;
  auto ns = p.new_session();
  auto inbound = p.inbound(ns);
  // The initiator can compute the reply tags in advance from the chaining key alone; the responder
  // must arrive at the same ones.
  auto reply_tags = create_nsr_tag_set(ns.state.chaining_key.span());
  const auto expected_tags = collect_tag_entries(reply_tags, 0, kNsrTagsPerNewSession);

  std::vector<InboundRatchetSession::Reply> replies;
  for (int i = 0; i < 3; ++i) {
    const auto payload = bytes("reply " + std::to_string(i));
    auto reply = inbound.create_new_session_reply(payload, test_fill);
    ASSERT_TRUE(reply.ok());
    // The fixed part is 8 bytes of tag, 32 of representative, 16 for the tag of the empty key
    // section and 16 for the payload tag.
    EXPECT_EQ(reply->message.size(), 72 + payload.size());
    EXPECT_EQ(tag_of(with_length(reply->message)), expected_tags.entries[i].tag);
    // Each reply brings its own 4,096 receive tags, indexes 0 to 4,095, because the responder
    // cannot know which reply the initiator will answer.
    ASSERT_EQ(reply->receive_tags.size(), 4096u);
    EXPECT_EQ(reply->receive_tags.front().tag_index, 0);
    EXPECT_EQ(reply->receive_tags.back().tag_index, 4095);
    replies.push_back(std::move(reply).value());
  }
  EXPECT_EQ(inbound.replies_sent(), 3u);

  // The initiator opens each reply; each gives its own pair of tag sets.
  std::vector<OpenedSessionReply> opened;
  for (int i = 0; i < 3; ++i) {
    // The same handshake state opens all three replies, so opening one must not use it up.
    auto result = handle_new_session_reply(ns.state, expected_tags.entries[i], with_length(replies[i].message));
    ASSERT_TRUE(result.ok()) << i;
    EXPECT_EQ(result->payload, bytes("reply " + std::to_string(i)));
    opened.push_back(std::move(result).value());
  }
  // Copies, so that drawing from them leaves the tag sets in opened at index 0 for the steps
  // below.
  TagSet first_send = opened[0].send;
  TagSet second_send = opened[1].send;
  EXPECT_NE(first_send.next_entry()->tag, second_send.next_entry()->tag);

  // The first ES answers the second reply.
  auto send = std::move(opened[1].send);
  auto entry = send.next_entry();
  const auto es = with_length(seal_existing_session(*entry, bytes("first ES")));
  const auto& receive_entry = replies[1].receive_tags[0];
  // The initiator's send chain and the responder's receive chain for the second reply must produce
  // the same first tag.
  ASSERT_EQ(receive_entry.tag, entry->tag);

  // Failures first: none of them spends the session.
  auto altered = es;
  altered.back() ^= 1;
  EXPECT_EQ(inbound.handle_existing_session(entry->tag, receive_entry, altered).error(), SessionError::Chacha);
  EXPECT_EQ(inbound.handle_existing_session(12345, receive_entry, es).error(), SessionError::UnknownTag);
  // Four length bytes, 8 of tag and 15 more: one byte short of the 16 that the authentication tag
  // needs.
  const std::vector<std::uint8_t> short_es(es.begin(), es.begin() + 27);
  EXPECT_EQ(inbound.handle_existing_session(entry->tag, receive_entry, short_es).error(), SessionError::Chacha);

  auto established = inbound.handle_existing_session(entry->tag, receive_entry, es);
  ASSERT_TRUE(established.ok());
  EXPECT_EQ(established->payload, bytes("first ES"));
  // Only the answered reply survives. The receive tags of the other two are returned so that the
  // caller can drop them.
  EXPECT_EQ(established->discarded_tags.size(), 2u * 4096u);
  // Both ends now share the two directions.
  auto back = established->send.next_entry();
  EXPECT_EQ(back->tag, opened[1].receive.next_entry()->tag);
  // The responder has drawn the first 4,096 receive entries already.
  EXPECT_EQ(established->receive.next_index(), 4096);
}

TEST(NewSessionReply, BadRepliesChangeNothing) {
  Pair p;
  auto ns = p.new_session();
  auto inbound = p.inbound(ns);
  auto reply = with_length(inbound.create_new_session_reply(bytes("payload"), test_fill)->message);
  auto reply_tags = create_nsr_tag_set(ns.state.chaining_key.span());
  // The first tag of the set belongs to the first reply, the only one created here.
  const auto entry = *reply_tags.next_entry();
  auto flipped = [&](std::size_t at) {
    auto copy = reply;
    copy[at] ^= 0x10;
    return copy;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    SessionError error;
  };
  // Length, tag, representative and key section end at offsets 4, 12, 44 and 60, so 59 bytes are
  // too short to parse, while 60 parse but leave no payload tag. The flipped tag fails although
  // the entry is passed in separately, so the tag bytes are themselves authenticated.
  const Case cases[] = {
      {"59 bytes", std::vector<std::uint8_t>(reply.begin(), reply.begin() + 59), SessionError::Malformed},
      {"60 bytes", std::vector<std::uint8_t>(reply.begin(), reply.begin() + 60), SessionError::Chacha},
      {"tag flipped", flipped(5), SessionError::Chacha},
      {"ephemeral key flipped", flipped(20), SessionError::Chacha},
      {"key section flipped", flipped(50), SessionError::Chacha},
      {"payload flipped", flipped(62), SessionError::Chacha},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvalen_base::log::CaptureLogs logs;
    auto result = handle_new_session_reply(ns.state, entry, c.message);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    if (c.error == SessionError::Malformed) {
      auto event = logs.find("`NewSessionReply` is too short");
      ASSERT_TRUE(event.has_value());
      // The logged length includes the four-byte prefix.
      EXPECT_EQ(event->field("payload_len"), "59");
    }
  }
  // The untouched reply still opens after all the failures, and opens again, so neither failure
  // nor success alters the state.
  EXPECT_TRUE(handle_new_session_reply(ns.state, entry, reply).ok());
  EXPECT_TRUE(handle_new_session_reply(ns.state, entry, reply).ok());
}

TEST(NewSessionReply, AtMostSixteenRepliesPerNewSession) {
  Pair p;
  auto ns = p.new_session();
  auto inbound = p.inbound(ns);
  for (std::size_t i = 0; i < kMaxRepliesPerSession; ++i) ASSERT_TRUE(inbound.create_new_session_reply({}, test_fill).ok());
  // One reply past the limit is refused, and the checks below make sure that the refusal changes
  // neither the count nor the state.
  auto seventeenth = inbound.create_new_session_reply({}, test_fill);
  ASSERT_FALSE(seventeenth.ok());
  EXPECT_EQ(seventeenth.error(), SessionError::InvalidState);
  EXPECT_EQ(inbound.replies_sent(), kMaxRepliesPerSession);
  EXPECT_EQ(inbound.state_debug(), "InboundSessionState::NewSessionReplySent ");
}

TEST(NewSessionReply, ExistingSessionBeforeAnyReplyIsRefused) {
  Pair p;
  auto ns = p.new_session();
  auto inbound = p.inbound(ns);
  // An empty entry is enough: without a reply there are no tag sets to match, so the call must
  // fail on the state and report InvalidState, not UnknownTag.
  TagSetEntry entry;
  korvalen_base::log::CaptureLogs logs;
  EXPECT_EQ(inbound.handle_existing_session(1, entry, std::vector<std::uint8_t>(40)).error(), SessionError::InvalidState);
  EXPECT_TRUE(logs.contains("invalid state for ES"));
}

}  // namespace
}  // namespace korvalen_core::destination::session
