/*
 * Builds SSU2 headers in clear, masks them with the production masking functions and checks that
 * HeaderReader recovers what was written. The helpers supply both directions: clear_packet lays
 * out the fields, protect masks them as a sender would, and wire_for searches for datagrams that
 * read as wanted even when they are very short. The reader works in place on the caller's buffer,
 * so the tests keep copies of the bytes they compare later. Reading follows a fixed order: create
 * with the first key, dst_id to unmask bytes 0-7, then parse with the second key for the rest of
 * the header.
 */
#include "korvalen-core/transport/ssu2/message/header.hpp"
#include "korvalen-core/transport/ssu2/socket/receive_masks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "korvalen-core/transport/ssu2/tests/test_bytes.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

using testing::key_of;
using testing::pattern_bytes;
using testing::to_hex;

// Wraps one alternative in the general Error, so that expectations can compare whole errors with
// ==.
Error ssu2_error(error::Ssu2Error e) { return Error(std::move(e)); }

// The defaults describe a Data header. The ids and the packet number are made of differing bytes,
// so a field read in the wrong byte order or from the wrong offset cannot match by chance.
struct ClearHeader {
  std::uint64_t dst_id = 0x1122334455667788;
  std::uint32_t pkt_num = 0x01020304;
  std::uint8_t type = 6;
  std::uint8_t version = 2;
  std::uint8_t net_id = 2;
  std::uint64_t src_id = 0x0a0b0c0d0e0f1011;
  std::uint64_t token = 258;
  std::uint8_t ephemeral_seed = 0x55;
};

// Types 0 and 1 carry an ephemeral key after the long header, 9 and 10 end with the long header,
// and any other value, known or not, gets the short one.
std::size_t header_len_of(std::uint8_t type) {
  if (type == 0 || type == 1) return kEphemeralHeaderLen;
  if (type == 9 || type == 10) return kLongHeaderLen;
  return kShortHeaderLen;
}

// Header in clear followed by `payload_len` payload bytes (standing in for the encrypted payload).
std::vector<std::uint8_t> clear_packet(const ClearHeader& h, std::size_t payload_len, std::size_t header_len) {
  // The zero fill matters for byte 15, which nothing below writes.
  std::vector<std::uint8_t> d(header_len, 0);
  // The byte orders are mixed: the id goes out little-endian, so 0x1122334455667788 starts with
  // byte 0x88, while the packet number is big-endian and starts with 0x01.
  put_u64_le(d.data(), h.dst_id);
  put_u32_be(d.data() + 8, h.pkt_num);
  d[12] = h.type;
  d[13] = h.version;
  d[14] = h.net_id;
  // The comparison is >= because the header with an ephemeral key also holds the source id and
  // token, at the same offsets.
  if (header_len >= kLongHeaderLen) {
    put_u64_le(d.data() + 16, h.src_id);
    put_u64_be(d.data() + 24, h.token);
  }
  if (header_len == kEphemeralHeaderLen) {
    // Consecutive values from the seed: 0x55 at byte 32 up to 0x74 at byte 63, so a shifted key
    // copy is noticed.
    for (std::size_t i = 0; i < 32; ++i) d[32 + i] = static_cast<std::uint8_t>(h.ephemeral_seed + i);
  }
  auto payload = pattern_bytes(payload_len, 0x90);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// k1 masks the destination id; k2 masks bytes 8-15 and also encrypts the tail from byte 16. The
// packet is taken by value, so the caller's clear copy stays available for comparison.
std::vector<std::uint8_t> protect(std::vector<std::uint8_t> d, std::size_t header_len, HeaderKey k1, HeaderKey k2) {
  // The tail goes first because the masks take their nonces from the last 24 bytes. With a payload
  // under 24 bytes those include part of the tail, and encrypting it afterwards would leave the
  // receiver with different nonces.
  if (header_len > kShortHeaderLen) crypt_long_header_tail(std::span(d).subspan(16, header_len - 16), k2);
  apply_header_masks(d, k1, k2);
  return d;
}

TEST(HeaderProtection, EveryKindReadsBackAsWritten) {
  const auto k1 = key_of(1), k2 = key_of(2);
  const std::uint8_t types[] = {0, 1, 2, 6, 9, 10};
  for (std::uint8_t type : types) {
    SCOPED_TRACE(static_cast<int>(type));
    ClearHeader h;
    h.type = type;
    const auto header_len = header_len_of(type);
    // Forty payload bytes keep the 24 nonce bytes clear of the header, so masking cannot change
    // its own nonces.
    const auto clear = clear_packet(h, 40, header_len);
    auto wire = protect(clear, header_len, k1, k2);
    EXPECT_NE(to_hex(std::span(wire).first(header_len)), to_hex(std::span(clear).first(header_len)));
    // The payload must come through unchanged: the receiver derives its masks from these same
    // bytes.
    EXPECT_EQ(to_hex(std::span(wire).subspan(header_len)), to_hex(std::span(clear).subspan(header_len)));

    auto reader = HeaderReader::create(wire, k1);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->dst_id(), h.dst_id);
    auto kind = reader->parse(k2);
    ASSERT_TRUE(kind) << kind.error();
    EXPECT_EQ(wire, clear);  // the whole header is left in clear
    // Only the long headers with an ephemeral key reach past byte 63.
    const EphemeralKeyBytes ephemeral = [&] {
      EphemeralKeyBytes e{};
      // A short-header packet is 16 + 40 = 56 bytes, so the copy is skipped and the key stays
      // zero. A Retry is 32 + 40 = 72 bytes and does copy, but what it copies is payload, which
      // cases 9 and 10 do not look at.
      if (clear.size() >= 64) std::copy_n(clear.begin() + 32, 32, e.begin());
      return e;
    }();
    switch (type) {
      case 0: {
        const auto* v = kind->get<HeaderKind::SessionRequest>();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->ephemeral_key, ephemeral);
        EXPECT_EQ(v->token, h.token);
        EXPECT_EQ(v->net_id, h.net_id);
        EXPECT_EQ(v->pkt_num, h.pkt_num);
        break;
      }
      case 1: {
        const auto* v = kind->get<HeaderKind::SessionCreated>();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->ephemeral_key, ephemeral);
        EXPECT_EQ(v->pkt_num, h.pkt_num);
        break;
      }
      case 2: ASSERT_NE(kind->get<HeaderKind::SessionConfirmed>(), nullptr); break;
      case 6: EXPECT_EQ(kind->get<HeaderKind::Data>()->pkt_num, h.pkt_num); break;
      case 9: {
        const auto* v = kind->get<HeaderKind::Retry>();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->token, h.token);
        // 16909060 is 0x01020304 in decimal, so the text also confirms the byte order of the
        // packet number.
        EXPECT_EQ(kind->debug(), "HeaderKind::Retry { net_id: 2, pkt_num: 16909060, token: 258 }");
        break;
      }
      case 10: EXPECT_EQ(kind->get<HeaderKind::TokenRequest>()->src_id, h.src_id); break;
    }
  }
}

// The mask is the start of the RFC 8439 keystream for block counter 0: with a zero key and the
// zero nonce (the last 24 bytes of the datagram are zero) it is A.1 vector 1, not vector 2.
TEST(HeaderProtection, MaskIsKeystreamBlockZero) {
  const std::array<std::uint8_t, 32> zero{};
  // Forty bytes are the 16 masked ones plus 24 for the nonces, the shortest length without
  // overlap. XOR with zero data leaves the mask itself in the buffer.
  std::vector<std::uint8_t> d(40, 0);
  apply_header_masks(d, zero, zero);
  EXPECT_EQ(to_hex(std::span(d).first(8)), "76b8e0ada0f13d90");  // A.1 #1, counter 0
  // The same key and equal nonces are used for both halves, hence the same eight bytes twice.
  EXPECT_EQ(to_hex(std::span(d).subspan(8, 8)), "76b8e0ada0f13d90");
  EXPECT_NE(to_hex(std::span(d).first(8)), "9f07e7be5551387a");  // A.1 #2, counter 1
  // Bytes 16-39 are untouched: 24 bytes, or 48 hex digits.
  EXPECT_EQ(to_hex(std::span(d).subspan(16)), std::string(48, '0'));
  EXPECT_EQ(kHeaderMaskBlockCounter, 0u);

  // The long-header tail uses the same stream from its first byte.
  std::vector<std::uint8_t> tail(16, 0);
  crypt_long_header_tail(tail, zero);
  EXPECT_EQ(to_hex(tail), "76b8e0ada0f13d90405d6ae55386bd28");
}

// Two datagrams masked together get the bytes each gets alone, at every length down to the
// shortest (where the nonces overlap the header) and with the two keys distinct.
TEST(HeaderProtection, TwoDatagramsMaskedTogetherAsEachAlone) {
  const auto first_key = key_of(3), second_key = key_of(4);
  // The nonces start 24 bytes before the end: at byte 0 for length 24, at 9 for 33 and at 16 for
  // 40. The list thus covers full overlap, partial overlap and none.
  const std::size_t lengths[] = {24, 33, 40, 61, 1472};
  for (std::size_t a : lengths) {
    for (std::size_t b : lengths) {
      SCOPED_TRACE(std::to_string(a) + " and " + std::to_string(b));
      // The second seed is one higher, so a pair of equal lengths still gets different seeds and
      // swapped results would show.
      auto one = pattern_bytes(a, static_cast<std::uint8_t>(a)), other = pattern_bytes(b, static_cast<std::uint8_t>(b + 1));
      // Masking is in place, so the lone copies have to be taken before the pair is masked.
      auto one_alone = one, other_alone = other;
      apply_header_masks(one_alone, first_key, second_key);
      apply_header_masks(other_alone, first_key, second_key);
      apply_header_masks(one, other, first_key, second_key);
      EXPECT_EQ(to_hex(one), to_hex(one_alone));
      EXPECT_EQ(to_hex(other), to_hex(other_alone));
    }
  }
  // The zero-key vector holds for both of a pair.
  const std::array<std::uint8_t, 32> zero{};
  std::vector<std::uint8_t> d(40, 0), e(40, 0);
  apply_header_masks(d, e, zero, zero);
  EXPECT_EQ(to_hex(std::span(d).first(16)), "76b8e0ada0f13d9076b8e0ada0f13d90");
  EXPECT_EQ(to_hex(std::span(e).first(16)), "76b8e0ada0f13d9076b8e0ada0f13d90");
}

// A received batch's masks, computed four at a time with short datagrams skipped, read every
// datagram's destination id and header as the reader alone does.
TEST(HeaderProtection, BatchMasksReadEachDatagramAsAlone) {
  const auto intro_key = key_of(5), header_key = key_of(6);
  // The 23-byte entry sits among longer ones on purpose: skipping it must not shift the masks of
  // the slots behind it. Nine entries also leave a remainder after two groups of four.
  const std::size_t lengths[] = {1472, 60, 23, 24, 1200, 33, 40, 1472, 90};
  korvalen_base::net::DatagramBatch batch(std::size(lengths), 2048);
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    auto d = pattern_bytes(lengths[i], static_cast<std::uint8_t>(i));
    // The 23-byte datagram passes this check too and gets a header, but it is too short to be
    // masked below.
    if (d.size() >= 16) {
      put_u64_le(d.data(), 0x1000 + i);
      put_u32_be(d.data() + 8, static_cast<std::uint32_t>(7 * i));
      // Only the type is set; bytes 13-15 keep their pattern values, which a Data header does not
      // have checked.
      d[12] = static_cast<std::uint8_t>(Ssu2MessageType::Data);
    }
    if (d.size() >= kMinDatagramLen) apply_header_masks(d, intro_key, header_key);
    std::copy(d.begin(), d.end(), batch.slot(i).begin());
    batch.set(i, d.size(), korvalen_base::net::SocketAddr{});
    // This copy is still masked, ready for the reader that works alone.
    sent.push_back(d);
  }
  batch.set_size(std::size(lengths));
  std::vector<HeaderMask> first;
  receive_masks(batch, intro_key, first);
  // One mask per slot, short datagrams included, so first[i] can be indexed by slot number.
  ASSERT_EQ(first.size(), std::size(lengths));
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    SCOPED_TRACE(std::to_string(i));
    if (lengths[i] < kMinDatagramLen) continue;
    auto alone = sent[i];
    auto reader_alone = HeaderReader::create(alone, intro_key);
    auto bytes = batch.bytes(i);
    auto reader = HeaderReader::create(bytes, intro_key);
    ASSERT_TRUE(reader && reader_alone);
    const auto id = reader->dst_id(first[i]);
    EXPECT_EQ(id, reader_alone->dst_id());
    const std::array<std::span<const std::uint8_t>, 1> one{std::span<const std::uint8_t>(bytes)};
    std::array<HeaderMask, 1> second;
    // The second mask is computed after dst_id has rewritten bytes 0-7, the same buffer state the
    // lone reader has when it reaches parse.
    second_header_masks(one, header_key, second);
    auto kind = reader->parse(header_key, second[0], nullptr, {});
    auto kind_alone = reader_alone->parse(header_key);
    // Whole buffers are compared, so the check holds even for short datagrams whose header no
    // longer parses.
    EXPECT_EQ(to_hex(bytes), to_hex(alone));
    // Under 40 bytes the nonces overlap the header, so only the two readings are compared.
    if (lengths[i] < 40) continue;
    EXPECT_EQ(id, 0x1000 + i);
    ASSERT_TRUE(kind && kind_alone);
    ASSERT_NE(kind->get<HeaderKind::Data>(), nullptr);
    EXPECT_EQ(kind->get<HeaderKind::Data>()->pkt_num, 7 * i);
  }
}

// The datagram as a receiver sees it: bytes 8-15 protected so that they read back as `clear`
// under the nonce taken from the datagram's end. Under 40 bytes the nonces overlap the header,
// so the filler after byte 16 is varied until the reader's view holds the wanted type.
std::vector<std::uint8_t> wire_for(const ClearHeader& h, std::size_t total_len, HeaderKey key) {
  const auto clear = clear_packet(h, 0, kShortHeaderLen);
  // Two bytes must match, which random masks achieve about once in 65,536 tries, so a million
  // attempts leave ample room. From 40 bytes on, the nonces lie behind the header and the first
  // attempt fits.
  for (std::uint32_t attempt = 0; attempt < 1'000'000; ++attempt) {
    std::vector<std::uint8_t> d(total_len, 0x33);
    std::copy(clear.begin(), clear.end(), d.begin());
    // Changing bytes 16-19 changes the nonces without touching the header fields. This needs at
    // least 20 bytes; the shortest caller asks for 24.
    put_u32_be(d.data() + 16, attempt);
    std::vector<std::uint8_t> masked(d.begin() + 8, d.begin() + 16);
    std::vector<std::uint8_t> probe = d;
    // Masking zeros yields the bare mask, which the loop below combines with the wanted bytes: for
    // type 6, d[12] becomes 6 XOR the mask byte.
    std::fill(probe.begin() + 8, probe.begin() + 16, 0);
    apply_header_masks(probe, key, key);  // bytes 8-15 of probe = mask under the nonce of `probe`
    for (std::size_t i = 0; i < 8; ++i) d[8 + i] = static_cast<std::uint8_t>(clear[8 + i] ^ probe[8 + i]);
    // The reader unmasks in place, while the datagram handed back must remain masked.
    auto copy = d;
    auto reader = HeaderReader::create(copy, key);
    if (!reader) return d;
    (void)reader->dst_id();
    (void)reader->parse(key);
    // This relies on parse leaving bytes 8-15 unmasked in the buffer even when it returns an
    // error, as it does for the cases that are meant to fail. Bytes 0-7 were never masked for the
    // receiver, so the id it reads is not checked.
    if (copy[12] == h.type && copy[13] == h.version) return d;
  }
  ADD_FAILURE() << "no datagram found";
  return {};
}

TEST(HeaderReaderErrors, SizesVersionsAndTypes) {
  const auto k = key_of(3);
  struct Case {
    const char* name;
    std::uint8_t type;
    std::uint8_t version;
    std::size_t total_len;
    std::optional<Error> expected;  // nothing: parses
    std::size_t warnings;
  };
  // Some rows fix the order of checks. A session request of 63 bytes with version 3 is both short
  // and of the wrong version, and the version wins. A peer test with version 9 is refused for its
  // type, not its version.
  const Case cases[] = {
      {"24-byte data parses", 6, 2, 24, std::nullopt, 0},
      {"session request one byte short", 0, 2, 63, ssu2_error(error::Ssu2Error::NotEnoughBytes{}), 0},
      {"version checked before size", 0, 3, 63, ssu2_error(error::Ssu2Error::InvalidVersion{}), 0},
      {"retry one byte short", 9, 2, 31, ssu2_error(error::Ssu2Error::NotEnoughBytes{}), 0},
      {"token request wrong version", 10, 1, 60, ssu2_error(error::Ssu2Error::InvalidVersion{}), 0},
      {"session created at minimum", 1, 2, 64, std::nullopt, 0},
      {"peer test", 7, 9, 30, ssu2_error(error::Ssu2Error::UnexpectedMessage{}), 1},
      {"hole punch", 11, 2, 80, ssu2_error(error::Ssu2Error::UnexpectedMessage{}), 1},
      {"type 3", 3, 2, 80, ssu2_error(error::Ssu2Error::Malformed{}), 0},
      {"type 255", 255, 2, 80, ssu2_error(error::Ssu2Error::Malformed{}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearHeader h;
    h.type = c.type;
    h.version = c.version;
    auto d = wire_for(h, c.total_len, k);
    ASSERT_EQ(d.size(), c.total_len);
    // Capture starts after wire_for, whose own trial parses would otherwise add to the warnings
    // counted here.
    korvalen_base::log::CaptureLogs logs;
    auto reader = HeaderReader::create(d, k);
    ASSERT_TRUE(reader);
    (void)reader->dst_id();
    auto kind = reader->parse(k);
    if (c.expected) {
      ASSERT_FALSE(kind);
      EXPECT_EQ(kind.error(), *c.expected);
    } else {
      EXPECT_TRUE(kind) << kind.error();
    }
    EXPECT_EQ(logs.count("unsupported message type"), c.warnings);
  }
  std::vector<std::uint8_t> short_datagram(23, 0);
  auto refused = HeaderReader::create(short_datagram, k);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ssu2_error(error::Ssu2Error::NotEnoughBytes{}));
  // A refused datagram must be left as it was.
  EXPECT_EQ(short_datagram, std::vector<std::uint8_t>(23, 0));
}

TEST(HeaderReaderErrors, UnsupportedTypeNamesIt) {
  korvalen_base::log::CaptureLogs logs;
  const auto k = key_of(4);
  ClearHeader h;
  h.type = 11;
  auto d = protect(clear_packet(h, 30, kShortHeaderLen), kShortHeaderLen, k, k);
  auto reader = HeaderReader::create(d, k);
  reader->dst_id();
  (void)reader->parse(k);
  auto event = logs.find("unsupported message type");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, korvalen_base::log::Level::Warn);
  EXPECT_EQ(event->field("message_type"), "HolePunch");
}

// A flood of datagrams that read as PeerTest or HolePunch logs one warning per interval of the
// caller's limiter; the next warning carries the count held back.
TEST(HeaderReaderErrors, UnsupportedTypeWarningsAreRateLimited) {
  korvalen_base::log::CaptureLogs logs;
  const auto k = key_of(4);
  // One limiter outlives the individual readers, which is what lets it count across datagrams.
  korvalen_base::log::RateLimit limit;
  const auto parse_junk = [&](std::uint8_t type, korvalen_base::log::RateLimit::Duration now) {
    ClearHeader h;
    h.type = type;
    auto d = protect(clear_packet(h, 30, kShortHeaderLen), kShortHeaderLen, k, k);
    auto reader = HeaderReader::create(d, k);
    ASSERT_TRUE(reader);
    (void)reader->dst_id();
    auto kind = reader->parse(k, &limit, now);
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error(), ssu2_error(error::Ssu2Error::UnexpectedMessage{}));
  };
  constexpr int kFlood = 200;
  // The times run from 0 to 199 ms. The first call has type 7, so the single warning names
  // PeerTest; both types draw on the same limit.
  for (int i = 0; i < kFlood; ++i) parse_junk(i % 2 == 0 ? 7 : 11, std::chrono::milliseconds(i));
  ASSERT_EQ(logs.count("unsupported message type"), 1u);
  auto first = logs.find("unsupported message type");
  EXPECT_EQ(first->level, korvalen_base::log::Level::Warn);
  EXPECT_EQ(first->field("message_type"), "PeerTest");
  EXPECT_EQ(first->field("suppressed"), "0");

  logs.clear();
  // The interval counts from the warning at time 0, so this call is just late enough to log again.
  parse_junk(11, korvalen_base::log::RateLimit::kDefaultInterval);
  ASSERT_EQ(logs.count("unsupported message type"), 1u);
  auto later = logs.find("unsupported message type");
  EXPECT_EQ(later->level, korvalen_base::log::Level::Warn);
  EXPECT_EQ(later->field("message_type"), "HolePunch");
  // Of 200 junk datagrams one was logged, leaving 199 held back.
  EXPECT_EQ(later->field("suppressed"), std::to_string(kFlood - 1));
}

TEST(HeaderReaderShortHeaders, FlagBytesAreIgnored) {
  const auto k1 = key_of(5), k2 = key_of(6);
  for (std::uint8_t type : {std::uint8_t{2}, std::uint8_t{6}}) {
    ClearHeader h;
    h.type = type;
    auto clear = clear_packet(h, 30, kShortHeaderLen);
    // In a long header byte 13 is the version and 0xff would be refused; types 2 and 6 must parse
    // regardless.
    clear[13] = 0xff;
    clear[14] = 0x7e;
    clear[15] = 0x81;
    auto wire = protect(clear, kShortHeaderLen, k1, k2);
    auto reader = HeaderReader::create(wire, k1);
    EXPECT_EQ(reader->dst_id(), h.dst_id);
    auto kind = reader->parse(k2);
    ASSERT_TRUE(kind);
    if (type == 6) {
      EXPECT_EQ(kind->get<HeaderKind::Data>()->pkt_num, h.pkt_num);
    } else {
      EXPECT_EQ(kind->get<HeaderKind::SessionConfirmed>()->pkt_num, h.pkt_num);
    }
  }
}

// A socket reads a Retry with its own intro key first; it fails, and after reset_key with the
// remote router's key the same buffer classifies correctly.
TEST(HeaderReaderShortHeaders, ResetKeyTriesAnotherKey) {
  const auto local = key_of(7), remote = key_of(8);
  ClearHeader h;
  h.type = 9;
  h.token = 0xfedcba9876543210;
  auto wire = protect(clear_packet(h, 40, kLongHeaderLen), kLongHeaderLen, remote, remote);
  // Kept to show that reset_key brings back the masked bytes after the failed attempt has
  // overwritten them.
  const auto protected_copy = wire;
  auto reader = HeaderReader::create(wire, local);
  ASSERT_TRUE(reader);
  EXPECT_NE(reader->dst_id(), h.dst_id);
  ASSERT_FALSE(reader->parse(local));
  reader->reset_key(remote);
  EXPECT_EQ(to_hex(std::span(wire).first(16)), to_hex(std::span(protected_copy).first(16)));
  EXPECT_EQ(reader->dst_id(), h.dst_id);
  auto kind = reader->parse(remote);
  ASSERT_TRUE(kind) << kind.error();
  // The token lies in the tail, beyond the 16 bytes compared above, so this also shows that the
  // failed attempt with the local key did no lasting damage there.
  EXPECT_EQ(kind->get<HeaderKind::Retry>()->token, h.token);
}

TEST(HeaderReaderShortHeaders, TokenTravelsAsItsBigEndianBytes) {
  ClearHeader h;
  h.type = 9;
  h.token = 258;
  const auto clear = clear_packet(h, 30, kLongHeaderLen);
  // 258 is 0x0102, so the two low bytes come last; little-endian order would give
  // 0201000000000000. This pins down the helper itself, on which the token checks elsewhere
  // depend.
  EXPECT_EQ(to_hex(std::span(clear).subspan(24, 8)), "0000000000000102");
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
