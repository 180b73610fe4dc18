// The streaming packet codec: what the parser refuses and accepts, the header
// peek, the text form, and the builder's layout and signatures, checked over
// the zeroed copy.

#include "korvalen-core/sam/protocol/streaming/packet/packet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/builder.hpp"
#include "korvalen-core/sam/protocol/streaming/tests/packet_fixtures.hpp"

namespace korvalen_core::sam::protocol::streaming {
namespace {

using korvalen_base::log::CaptureLogs;
using primitives::wire::put_be16;
using primitives::wire::put_be32;
using namespace testing;

// Stands for the current time in each `Packet::parse` call here. Offline blocks expire relative to
// it; their expiry is a 32-bit field, and kNow + 3600 = 1,800,003,600 still fits.
constexpr std::uint64_t kNow = 1'800'000'000;

using Bytes = std::vector<std::uint8_t>;

// A packet written by hand: the fixed fields, `nack_count` with `nack_bytes`
// behind it, then the flags, the option size and the rest.
struct Raw {
  // Kept apart from `nack_bytes` so that the two can disagree. The count is in entries of four
  // bytes, so a well-formed packet with count 2 carries 8 bytes.
  std::uint8_t nack_count = 0;
  Bytes nack_bytes;
  std::uint16_t flags = 0;
  // Setting it lets a case claim more option bytes than it writes, such as 3 over a 2-byte
  // `options`.
  std::optional<std::uint16_t> options_len;  // the length of `options` unless given
  Bytes options;
  Bytes payload;

  // The setters return a reference to the same object, so they chain on a temporary `Raw()`. That
  // is sound because `bytes()` returns a vector of its own that outlives the temporary.
  Raw& set_nack_count(std::uint8_t v) {
    nack_count = v;
    return *this;
  }
  Raw& set_nack_bytes(Bytes v) {
    nack_bytes = std::move(v);
    return *this;
  }
  // Takes an int and narrows it to the 16-bit field, so or-ed flag constants need no cast at the
  // call.
  Raw& set_flags(int v) {
    flags = static_cast<std::uint16_t>(v);
    return *this;
  }
  Raw& set_options_len(std::uint16_t v) {
    options_len = v;
    return *this;
  }
  Raw& set_options(Bytes v) {
    options = std::move(v);
    return *this;
  }
  Raw& set_payload(Bytes v) {
    payload = std::move(v);
    return *this;
  }

  // All numbers are big-endian. Without NACKs the count is at offset 16, the resend delay at 17,
  // the flags at 18 and the option size at 20, which makes 16 + 1 + 1 + 2 + 2 = 22 bytes before
  // the options. Each NACK moves everything after the count by four bytes. The four ids and the
  // delay are distinct numbers, so a parser that swapped two fields would be caught.
  Bytes bytes() const {
    Bytes out;
    put_be32(out, 11);
    put_be32(out, 22);
    put_be32(out, 33);
    put_be32(out, 44);
    out.push_back(nack_count);
    out.insert(out.end(), nack_bytes.begin(), nack_bytes.end());
    out.push_back(5);
    put_be16(out, flags);
    put_be16(out, options_len.value_or(static_cast<std::uint16_t>(options.size())));
    out.insert(out.end(), options.begin(), options.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
};

// The spans only borrow their parts, which may be temporaries that live until the end of the
// calling expression. The bytes are copied out here, so the result depends on none of them.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Expects `len` to be at most the current size; a larger one would pad with zeros instead of
// cutting.
Bytes cut(Bytes bytes, std::size_t len) {
  bytes.resize(len);
  return bytes;
}

TEST(StreamingPacketParse, RefusesMalformedPackets) {
  const auto ed_destination = destination_of(signing_key(1));
  // 391 bytes are 384 bytes of keys, a certificate type, a two-byte length and four bytes of
  // content. The length and the signing kind are big-endian, so their low bytes at 386 and 388
  // carry the values 4 and 3.
  Bytes unsupported(391, 0);  // a key certificate naming signing kind 3
  unsupported[384] = 5;
  unsupported[386] = 4;
  unsupported[388] = 3;
  struct Case {
    const char* name;
    Bytes bytes;
    const char* warning;  // nullptr: the refusal is silent
  };
  // Most sizes sit just beyond a limit: 21 bytes is one less than the fixed fields, 1 option byte
  // is half a delay, 63 is one short of an Ed25519 signature and 390 one short of the destination.
  // The NACK case is cut to 25 bytes, so a count of 3 asks for 12 bytes where 8 are left. The
  // offline case fails because the block can only be checked with the sender's key, which the
  // missing destination would supply.
  const Case cases[] = {
      {"16 bytes", Bytes(16, 0), nullptr},
      {"21 bytes", Bytes(21, 0), nullptr},
      {"3 nacks in 8 bytes", cut(Raw().set_nack_count(3).set_nack_bytes(Bytes(8, 1)).bytes(), 17 + 8),
       "failed to parse nack list"},
      {"option size past the end", Raw().set_options_len(3).set_options(Bytes(2, 0)).bytes(), nullptr},
      {"delay option cut short", Raw().set_flags(Flags::kDelayRequested).set_options(Bytes(1, 0)).bytes(), nullptr},
      {"offline signature without from", Raw().set_flags(Flags::kOfflineSignature).set_options(Bytes(100, 0)).bytes(),
       "cannot verify offline signature, `FROM_INLCUDED` missing"},
      {"63-byte signature of an Ed25519 destination",
       Raw()
           .set_flags(Flags::kFromIncluded | Flags::kSignatureIncluded)
           .set_options(concat({ed_destination.serialized_bytes(), Bytes(63, 7)}))
           .bytes(),
       nullptr},
      {"unsupported destination", Raw().set_flags(Flags::kFromIncluded).set_options(unsupported).bytes(), nullptr},
      {"destination cut short",
       Raw()
           .set_flags(Flags::kFromIncluded)
           .set_options(
               Bytes(ed_destination.serialized_bytes().begin(), ed_destination.serialized_bytes().begin() + 390))
           .bytes(),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the count of 1 below refers to this parse and not to an earlier
    // one.
    CaptureLogs logs;
    EXPECT_FALSE(Packet::parse(c.bytes, kNow).has_value());
    if (c.warning) {
      EXPECT_EQ(logs.count(c.warning), 1u);
    }
  }
}

TEST(StreamingPacketParse, AcceptsEdgesOfTheLayout) {
  {
    SCOPED_TRACE("22 bytes: nothing but the fixed fields");
    const auto bytes = Raw().bytes();
    ASSERT_EQ(bytes.size(), 22u);
    auto packet = Packet::parse(bytes, kNow);
    // ASSERT leaves the test on failure, so the dereferences that follow are reached only with a
    // parsed packet.
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->send_stream_id, 11u);
    EXPECT_EQ(packet->recv_stream_id, 22u);
    EXPECT_EQ(packet->seq_nro, 33u);
    EXPECT_EQ(packet->ack_through, 44u);
    EXPECT_TRUE(packet->nacks.empty());
    EXPECT_EQ(packet->resend_delay, 5);
    EXPECT_TRUE(packet->payload.empty());
    EXPECT_FALSE(packet->signature);
  }
  {
    SCOPED_TRACE(
        "more option bytes than the flags need: the payload starts "
        "after all of them");
    // The delay takes the first two bytes, 0x0102. The three 0xee bytes belong to no flag, and the
    // parser must step over them by the option size of 5 rather than by what it consumed.
    Bytes options = {0x01, 0x02, 0xee, 0xee, 0xee};
    // Held in a variable because the parsed payload points into it; the buffer has to outlive
    // every use of the packet's views.
    auto bytes = Raw()
                     .set_nack_count(2)
                     .set_nack_bytes(Bytes{0, 0, 0, 9, 0, 0, 1, 0})
                     .set_flags(Flags::kDelayRequested)
                     .set_options(options)
                     .set_payload(Bytes{'h', 'i'})
                     .bytes();
    auto packet = Packet::parse(bytes, kNow);
    ASSERT_TRUE(packet);
    // Big-endian again: 0, 0, 0, 9 reads as 9 and 0, 0, 1, 0 as 256.
    EXPECT_EQ(packet->nacks, (std::vector<std::uint32_t>{9, 256}));
    EXPECT_EQ(packet->delay, 0x0102);
    EXPECT_EQ(Bytes(packet->payload.begin(), packet->payload.end()), (Bytes{'h', 'i'}));
    EXPECT_EQ(packet->payload.data(),
              bytes.data() + bytes.size() - 2);  // a view, not a copy
  }
  {
    SCOPED_TRACE("signature without from: present and empty, printed");
    // A signature's length follows from the sender's key type, 64 bytes for Ed25519 and 40 for
    // DSA-SHA1. With no destination there is no key to ask, so the flag yields a signature of size
    // zero although 64 option bytes are present.
    auto packet = Packet::parse(Raw().set_flags(Flags::kSignatureIncluded).set_options(Bytes(64, 1)).bytes(), kNow);
    ASSERT_TRUE(packet);
    ASSERT_TRUE(packet->signature);
    EXPECT_TRUE(packet->signature->empty());
    EXPECT_EQ(packet->to_string(), "flags = [SIG]");
  }
  {
    SCOPED_TRACE("a DSA-SHA1 destination: 40 signature bytes suffice");
    const auto dsa = dsa_destination();
    // The options are 387 + 40 = 427 bytes. A parser that assumed 64 signature bytes for every
    // sender would run past them and refuse the packet.
    auto bytes = Raw()
                     .set_flags(Flags::kFromIncluded | Flags::kSignatureIncluded)
                     .set_options(concat({dsa.serialized_bytes(), Bytes(40, 3)}))
                     .set_payload(Bytes{1})
                     .bytes();
    auto packet = Packet::parse(bytes, kNow);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->signature->size(), 40u);
    EXPECT_EQ(packet->from->serialized_len(), 387u);
    EXPECT_EQ(packet->payload.size(), 1u);
  }
  {
    SCOPED_TRACE("bits 4 and 8, and delay, from and mtu in their order");
    const auto from = destination_of(signing_key(2));
    // Options carry no tags, so their order alone tells them apart: two bytes of delay, 391 of
    // destination, then two of MTU, where 0x0714 is 1812.
    Bytes options = {0, 7};
    options.insert(options.end(), from.serialized_bytes().begin(), from.serialized_bytes().end());
    options.insert(options.end(), {0x07, 0x14});
    auto packet = Packet::parse(
        Raw()
            .set_flags(Flags::kSignatureRequested | Flags::kProfileInteractive | Flags::kDelayRequested |
                       Flags::kFromIncluded | Flags::kMaxPacketSizeIncluded | Flags::kEcho | Flags::kNoAck)
            .set_options(options)
            .bytes(),
        kNow);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->delay, 7);
    EXPECT_EQ(packet->mtu, 1812);
    EXPECT_EQ(packet->from->id(), from.id());
    // Seven flags are set but three are named. Delay and MTU show up as values instead, and the
    // signature request and the interactive profile leave no trace in the text.
    EXPECT_EQ(packet->to_string(), "flags = [FROM_INCLUDED, ECHO, NACK], delay = 7, mtu = 1812");
  }
}

// The flags end at offset 20 without NACKs and at 28 with two of them, so one byte less must fail
// in both layouts. With 16 bytes even the NACK count is absent and the flags cannot be located.
// The option size is not needed, which is why 20 bytes suffice where a full parse wants 22.
TEST(StreamingPacketParse, PeekReadsThroughTheFlagsOnly) {
  auto bytes = Raw().set_flags(Flags::kClose).bytes();
  EXPECT_FALSE(Packet::peek(std::span(bytes).first(16)));
  EXPECT_FALSE(Packet::peek(std::span(bytes).first(19)));
  EXPECT_EQ(Packet::peek(std::span(bytes).first(20)), (PacketHeader{11, 22, 33, Flags(Flags::kClose)}));
  auto with_nacks = Raw().set_nack_count(2).set_nack_bytes(Bytes(8, 0)).set_flags(Flags::kSynchronize).bytes();
  EXPECT_FALSE(Packet::peek(std::span(with_nacks).first(27)));
  EXPECT_EQ(Packet::peek(std::span(with_nacks).first(28)), (PacketHeader{11, 22, 33, Flags(Flags::kSynchronize)}));
}

TEST(StreamingPacketBuilder, WritesEveryFieldWhereTheParserFindsIt) {
  const auto key = signing_key(3);
  const auto local = destination_of(key);
  const auto dsa = dsa_destination();
  {
    SCOPED_TRACE("unsigned data packet with NACKs and delay");
    // With two NACKs at four bytes each and a two-byte delay, the packet comes to 22 + 8 + 2 +
    // 1812 = 1844 bytes. The delay of 60'001 is above 32,767, so it would come back wrong if it
    // were handled as a signed 16-bit number.
    const Bytes payload(1812, 0xab);
    const auto bytes = PacketBuilder()
                           .with_send_stream_id(1)
                           .with_recv_stream_id(2)
                           .with_seq_nro(3)
                           .with_ack_through(4)
                           .with_nacks({5, 6})
                           .with_resend_delay(9)
                           .with_delay_requested(60'001)
                           .with_payload(payload)
                           .build();
    ASSERT_EQ(bytes.size(), 22u + 8 + 2 + 1812);
    auto packet = Packet::parse(bytes, kNow);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->send_stream_id, 1u);
    EXPECT_EQ(packet->recv_stream_id, 2u);
    EXPECT_EQ(packet->seq_nro, 3u);
    EXPECT_EQ(packet->ack_through, 4u);
    EXPECT_EQ(packet->nacks, (std::vector<std::uint32_t>{5, 6}));
    EXPECT_EQ(packet->resend_delay, 9);
    EXPECT_EQ(packet->delay, 60'001);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet->payload.begin(), packet->payload.end()));
  }
  {
    SCOPED_TRACE("replay protection: count 8 and the hash bytes in order");
    // The 32-byte hash travels in the NACK field as eight four-byte entries. It therefore starts
    // at offset 17, right behind the count.
    const auto bytes = PacketBuilder().with_send_stream_id(0).with_replay_protection(local.id()).build();
    const auto hash = local.id().to_bytes();
    EXPECT_EQ(bytes[16], 8);
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), bytes.begin() + 17));
  }
  {
    SCOPED_TRACE("from adds the destination's length to the option size");
    const auto with_ed = PacketBuilder().with_send_stream_id(1).with_from_included(local).build();
    const auto with_dsa = PacketBuilder().with_send_stream_id(1).with_from_included(dsa).build();
    // Offset 20 holds the option size only because neither packet has NACKs. The destinations
    // differ by the four bytes of key certificate content: 391 against 387.
    EXPECT_EQ(primitives::wire::load_be16(&with_ed[20]), 391);
    EXPECT_EQ(primitives::wire::load_be16(&with_dsa[20]), 387);
    EXPECT_EQ(Packet::parse(with_dsa, kNow)->from->id(), dsa.id());
  }
}

// The option size is counted from the options that are set, so setting one again changes
// nothing on the wire.
TEST(StreamingPacketBuilder, AnOptionSetTwiceIsWrittenOnce) {
  const auto key = signing_key(10);
  const auto local = destination_of(key);
  const Bytes payload(5, 0x11);
  // Whole signed packets can be compared because Ed25519 signing is deterministic: the same key
  // and bytes give the same signature.
  const auto once = PacketBuilder()
                        .with_send_stream_id(1)
                        .with_delay_requested(7)
                        .with_from_included(local)
                        .with_signature()
                        .with_payload(payload)
                        .build_and_sign(key);
  // The options take 2 + 391 + 64 = 457 bytes. If a repeated call were counted again, the size
  // field would grow and the parser would look for the payload in the wrong place.
  const auto twice = PacketBuilder()
                         .with_send_stream_id(1)
                         .with_delay_requested(7)
                         .with_delay_requested(7)
                         .with_from_included(local)
                         .with_from_included(local)
                         .with_signature()
                         .with_signature()
                         .with_payload(payload)
                         .build_and_sign(key);
  EXPECT_EQ(twice, once);
  auto packet = Packet::parse(twice, kNow);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(verify_signature(twice, *packet));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet->payload.begin(), packet->payload.end()));
}

TEST(StreamingPacketBuilder, SignsOverTheZeroedCopy) {
  const auto key = signing_key(4);
  const auto local = destination_of(key);
  const Bytes payload = {'d', 'a', 't', 'a'};
  // The delay is set after the destination and the signature on purpose. Call order must not
  // matter: the builder has to write the options in the order the parser reads them, with the
  // signature last.
  auto bytes = PacketBuilder()
                   .with_send_stream_id(0)
                   .with_recv_stream_id(77)
                   .with_replay_protection(destination_of(signing_key(5)).id())
                   .with_synchronize()
                   .with_from_included(local)
                   .with_signature()
                   .with_delay_requested(10)
                   .with_payload(payload)
                   .build_and_sign(key);
  auto packet = Packet::parse(bytes, kNow);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->to_string(), "flags = [SYN, SIG, FROM_INCLUDED], delay = 10");
  ASSERT_EQ(packet->signature->size(), 64u);
  EXPECT_EQ(packet->signature->data() + 64,
            packet->payload.data());  // it ends where the payload starts

  // The signature is the sender's over the packet with those 64 bytes zeroed.
  Bytes zeroed = bytes;
  // The signature is a view into `bytes`, so subtracting the pointers gives its offset. Here that
  // is 22 + 32 bytes of hash + 2 of delay + 391 of destination = 447.
  const auto at = static_cast<std::size_t>(packet->signature->data() - bytes.data());
  std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(at), 64, 0);
  EXPECT_TRUE(local.verifying_key().verify(zeroed, *packet->signature));
  EXPECT_TRUE(verify_signature(bytes, *packet));

  // Any other byte changed, or another signer: refused.
  Bytes tampered = bytes;
  tampered.back() ^= 1;
  auto reparsed = Packet::parse(tampered, kNow);
  ASSERT_TRUE(reparsed);
  EXPECT_TRUE(verify_signature(tampered, *reparsed).error().is<error::StreamingError::InvalidSignature>());
  // The packet names `local` as its sender but is signed with another key. Parsing does not notice
  // that; only `verify_signature` does.
  auto other =
      PacketBuilder().with_send_stream_id(0).with_from_included(local).with_signature().build_and_sign(signing_key(6));
  EXPECT_FALSE(verify_signature(other, *Packet::parse(other, kNow)));
  // A packet without a signature gets an error of its own, so callers can tell it from one whose
  // signature is wrong.
  auto unsigned_packet = PacketBuilder().with_send_stream_id(0).build();
  EXPECT_TRUE(verify_signature(unsigned_packet, *Packet::parse(unsigned_packet, kNow))
                  .error()
                  .is<error::StreamingError::SignatureMissing>());
}

// An offline block: expiry, kind 7, the transient key, signed by the
// destination's key.
Bytes offline_block(const crypto::SigningPrivateKey& long_term, const crypto::SigningPrivateKey& transient,
                    std::uint32_t expires) {
  Bytes block;
  put_be32(block, expires);
  put_be16(block, 7);
  const auto transient_bytes = transient.public_key().as_bytes();
  block.insert(block.end(), transient_bytes.begin(), transient_bytes.end());
  // Has to come before the append: the signature covers only the first 4 + 2 + 32 = 38 bytes. With
  // its 64 bytes the block is 102 long.
  const auto signature = long_term.sign(block);
  block.insert(block.end(), signature.begin(), signature.end());
  return block;
}

TEST(StreamingPacketParse, OfflineSignedPacketIsCheckedWithTheTransientKey) {
  const auto long_term = signing_key(7);
  const auto transient = signing_key(8);
  const auto from = destination_of(long_term);
  // Assembles the packet by hand and signs it with `signer`, while the block inside is always
  // signed by `long_term`. That way the packet's signer and the block's expiry can be varied
  // separately.
  const auto make = [&](const crypto::SigningPrivateKey& signer, std::uint32_t expires) {
    Bytes options(from.serialized_bytes().begin(), from.serialized_bytes().end());
    const auto block = offline_block(long_term, transient, expires);
    options.insert(options.end(), block.begin(), block.end());
    // Reserves the packet signature as zeros before the packet is built. The option size is then
    // already final, and the bytes signed below are the zeroed form the verifier rebuilds.
    options.resize(options.size() + 64, 0);
    auto bytes = Raw()
                     .set_flags(Flags::kFromIncluded | Flags::kOfflineSignature | Flags::kSignatureIncluded)
                     .set_options(options)
                     .set_payload(Bytes{'x'})
                     .bytes();
    const auto signature = signer.sign(bytes);
    // The signature sits right before the one payload byte, hence the end minus 1 minus 64.
    // Another payload length would need another offset.
    std::copy(signature.begin(), signature.end(), bytes.end() - 1 - 64);
    return bytes;
  };
  const auto good = make(transient, kNow + 3600);
  auto packet = Packet::parse(good, kNow);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->to_string(), "flags = [SIG, FROM_INCLUDED, OFFLINE_SIG]");
  // Despite its name, the field holds the transient public key taken from the block, not a
  // signature.
  EXPECT_EQ(*packet->offline_signature, transient.public_key());
  EXPECT_TRUE(verify_signature(good, *packet));

  // The block itself is valid, so the packet parses. Once a transient key is delegated, a packet
  // signature by the long-term key no longer counts.
  const auto by_long_term = make(long_term, kNow + 3600);
  EXPECT_FALSE(verify_signature(by_long_term, *Packet::parse(by_long_term, kNow)));
  // An outdated block is already refused by the parser, an hour past expiry here, so
  // `verify_signature` is never reached.
  EXPECT_FALSE(Packet::parse(make(transient, kNow - 3600), kNow));  // expired block
}

TEST(StreamingPacketText, NamesFlagsInTheirOrder) {
  // With no flags at all the "flags = " prefix is dropped as well.
  EXPECT_EQ(Packet::parse(Raw().bytes(), kNow)->to_string(), "[]");
  // The constants are or-ed in reverse to show that the text follows a fixed order of its own.
  EXPECT_EQ(
      Packet::parse(Raw().set_flags(Flags::kReset | Flags::kClose | Flags::kSynchronize).bytes(), kNow)->to_string(),
      "flags = [SYN, CLOSE, RST]");
  // The MTU flag has no name, so the list stays empty while the value is still printed.
  EXPECT_EQ(
      Packet::parse(Raw().set_flags(Flags::kMaxPacketSizeIncluded).set_options(Bytes{0, 1}).bytes(), kNow)->to_string(),
      "[], mtu = 1");
}

// EXPECT_DEATH runs each statement in a child process and matches its error output against a
// regular expression, hence the escaped parentheses. GoogleTest runs suites whose names end in
// DeathTest before the others.
TEST(StreamingPacketBuilderDeathTest, SignatureFlagAndSerializerMustAgree) {
  const auto key = signing_key(9);
  EXPECT_DEATH(PacketBuilder().with_send_stream_id(1).with_signature().build(),
               "`PacketBuilder::build\\(\\)` called but signature specified");
  EXPECT_DEATH(PacketBuilder().with_send_stream_id(1).build_and_sign(key),
               "`PacketBuilder::build_and_sign\\(\\)` called without "
               "specifying signature");
  // The send stream id has no default; building without one ends the process.
  EXPECT_DEATH(PacketBuilder().build(), "to exist");
}

}  // namespace
}  // namespace korvalen_core::sam::protocol::streaming
