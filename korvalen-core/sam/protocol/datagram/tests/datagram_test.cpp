// The datagram path inside the bridge: the client header of the UDP port, the repliable body we
// sign and the inbound bodies we verify, what the client reads on its port, and what is dropped
// (and counted) on the way.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/sam/parser/datagram.hpp"
#include "korvalen-core/sam/protocol/datagram/datagram_manager.hpp"
#include "korvalen-core/sam/protocol/datagram/metrics.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::sam::protocol::datagram;
using korvalen_core::protocol::Protocol;
using sam::parser::SessionKind;
using Bytes = std::vector<std::uint8_t>;

// Takes a string_view, so a std::string with zero bytes inside keeps its full length.
Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A random key pair and the destination made from it. `signing` must stay declared before
// `destination`, whose initializer reads it.
struct Identity {
  crypto::SigningPrivateKey signing = crypto::SigningPrivateKey::random();
  primitives::Destination destination = primitives::Destination::from_verifying_key(signing.public_key());
  std::string text() const { return crypto::base64_encode(destination.serialized_bytes()); }
};

// ---- the client header -----------------------------------------------------------------------

TEST(ParseDatagram, ReadsIdDestinationAndPayloadAndRefusesEverythingElse) {
  const Identity remote;
  const std::string dest = remote.text();
  // The six extra bytes are added before encoding, giving one continuous base64 text of 391 + 6
  // bytes, not a destination text with characters tacked on.
  const auto with_extra = [&] {
    Bytes raw(remote.destination.serialized_bytes().begin(), remote.destination.serialized_bytes().end());
    raw.insert(raw.end(), {1, 2, 3, 4, 5, 6});
    return crypto::base64_encode(raw);
  }();
  struct Case {
    std::string datagram;
    bool parses;
    std::string session_id;
    std::string payload;
  };
  // Two spaces in a row make the empty id, and the first newline ends the header, so later ones
  // belong to the payload. In the refused cases, 0xff is not valid UTF-8 while the accepted c3 a9
  // is; cutting four characters loses the end of the destination; "AAAA" decodes, but to three
  // bytes; and "*" replaces one character, so the length stays right and only the alphabet is
  // wrong. Binary payloads are given with an explicit length because a literal would stop at its
  // zero byte.
  const std::vector<Case> cases = {
      {"3.0 s1 " + dest + "\nhello", true, "s1", "hello"},
      {"3.0 s1 " + dest + "\n", true, "s1", ""},
      // The version bytes are not examined, the id may be empty, the payload holds anything.
      {"xyz  " + dest + "\nline one\nline two ", true, "", "line one\nline two "},
      {"3.1 s\xc3\xa9 " + dest + "\n" + std::string("\x00\xff", 2), true, "s\xc3\xa9", std::string("\x00\xff", 2)},
      // Bytes decoded after the destination are ignored.
      {"3.0 s1 " + with_extra + "\nx", true, "s1", "x"},
      // No options between the destination and the newline.
      {"3.0 s1 " + dest + " FROM_PORT=1\nhello", false, "", ""},
      {"3.0 s1 " + dest + "\tFROM_PORT=1\nhello", false, "", ""},
      {"3.0", false, "", ""},
      {"", false, "", ""},
      {"3.0 s1", false, "", ""},
      {"3.0 s1 ", false, "", ""},
      {"3.0 s1 " + dest, false, "", ""},
      {"3.0 s\xff " + dest + "\nx", false, "", ""},
      {"3.0 s1 " + dest.substr(0, dest.size() - 4) + "\nx", false, "", ""},
      {"3.0 s1 AAAA\nx", false, "", ""},
      {"3.0 s1 " + dest.substr(0, 100) + "*" + dest.substr(101) + "\nx", false, "", ""},
  };
  // Without a cache, then twice through one: a destination met before reads the same.
  sam::parser::DestinationCache cache;
  // The cast gives all three list elements one type, without which the loop's list could not be
  // deduced. The refused texts go through the cache as well, so they must still be refused on the
  // second pass.
  for (auto* use : {static_cast<sam::parser::DestinationCache*>(nullptr), &cache, &cache}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.datagram.substr(0, 40));
      const Bytes input = bytes_of(c.datagram);
      const auto parsed = sam::parser::parse_datagram(input, use);
      ASSERT_EQ(parsed.has_value(), c.parses);
      // A refused case has no fields to compare; its empty id and payload are placeholders.
      if (!parsed) continue;
      EXPECT_EQ(parsed->session_id, c.session_id);
      EXPECT_EQ(parsed->destination, remote.destination);
      EXPECT_EQ(std::string(parsed->payload.begin(), parsed->payload.end()), c.payload);
    }
  }
}

TEST(ParseDatagram, CacheKeepsEachTextToItsOwnDestination) {
  // More remotes than the cache holds, in turns: every datagram still names its own.
  std::vector<Identity> remotes(sam::parser::DestinationCache::kEntries + 3);
  sam::parser::DestinationCache cache;
  for (int round = 0; round < 3; ++round) {
    // Rounds 0 and 2 visit every remote, round 1 just indices 0, 2, 4 and so on. The last round
    // therefore meets a cache whose recent use differs from plain insertion order.
    for (std::size_t i = 0; i < remotes.size(); i += (round == 1 ? 2 : 1)) {
      const Bytes input = bytes_of("3.0 s " + remotes[i].text() + "\n" + std::to_string(i));
      const auto parsed = sam::parser::parse_datagram(input, &cache);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->destination, remotes[i].destination);
      EXPECT_EQ(parsed->destination.id(), remotes[i].destination.id());
    }
  }
}

// ---- the manager -----------------------------------------------------------------------------

struct Session {
  // Passing no port leaves PORT out of the options altogether, which differs from a PORT that does
  // not parse. `slots` is the capacity of the client channel, so a test can fill it.
  explicit Session(SessionKind kind, std::optional<std::string> port = "7777", std::size_t slots = 16) {
    auto [tx, rx] = korvalen_base::task::channel<ClientDatagramItem>(slots);
    client = std::move(rx);
    sam::parser::Options options{{"i2cp.leaseSetEncType", "4"}};
    if (port) options.emplace("PORT", *port);
    // `own` is copied into the manager, so tests can still compare against its destination and
    // key. The manager is built in the body because it needs the sending half of the channel made
    // above.
    manager = std::make_unique<DatagramManager>(own.destination, std::move(tx), std::move(options), own.signing, kind,
                                                korvalen_base::metrics::MetricsHandle::for_recorder(recorder));
  }

  // Takes the item out and frees its slot, without waiting. That is enough because on_datagram has
  // already made its send attempt when it returns.
  std::optional<ClientDatagramItem> received() {
    auto item = client.try_recv();
    if (!item) return std::nullopt;
    return std::move(item).value();
  }
  // A counter that was never incremented may have no value yet, which reads as 0.
  std::uint64_t dropped() const { return recorder->counter_value(metrics::kDroppedDatagramCount).value_or(0); }

  Identity own;
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder = std::make_shared<korvalen_base::metrics::Recorder>();
  korvalen_base::task::Receiver<ClientDatagramItem> client;
  std::unique_ptr<DatagramManager> manager;
};

TEST(DatagramManager, RepliableBodyIsDestinationSignatureDataAndOpensAtTheOtherEnd) {
  Session sender(SessionKind::Datagram);
  Session receiver(SessionKind::Datagram);
  const Bytes payload = bytes_of("a repliable datagram");

  const Bytes body = sender.manager->make_datagram(payload);
  // A destination made for DESTINATION=TRANSIENT: 391 bytes, then a 64-byte Ed25519 signature.
  ASSERT_EQ(body.size(), payload.size() + 391 + 64);
  const auto own = sender.own.destination.serialized_bytes();
  // With a 20-byte payload the body is 475 bytes: the destination at 0 to 390, the signature at
  // 391 to 454, the data from 455. The size assertion above keeps the subspan below in range.
  EXPECT_TRUE(std::equal(own.begin(), own.end(), body.begin()));
  EXPECT_EQ(Bytes(body.end() - static_cast<std::ptrdiff_t>(payload.size()), body.end()), payload);
  EXPECT_TRUE(sender.own.signing.public_key()
                  .verify(payload, std::span<const std::uint8_t>(body).subspan(391, 64))
                  .ok());

  // The receiver has not seen the sender before; the key it verifies with comes out of the body
  // itself.
  ASSERT_TRUE(receiver.manager->on_datagram(Protocol::Datagram, 1234, 80, body).ok());
  const auto item = receiver.received();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->first, 7777);
  // The header names the sender's destination, not the receiver's. The item's port is the
  // receiver's PORT option, 7777, while the destination port 80 appears just in the text.
  const std::string expected = sender.own.text() + " FROM_PORT=1234 TO_PORT=80\n" + "a repliable datagram";
  EXPECT_EQ(std::string(item->second.begin(), item->second.end()), expected);
  EXPECT_EQ(receiver.dropped(), 0u);
}

TEST(DatagramManager, RawDatagramsPassUnchangedBothWays) {
  Session session(SessionKind::Anonymous);
  Bytes payload(5000);
  // The cast wraps at 256, and since 7 is odd every byte value occurs, zero and newline among
  // them. Ports 1 and 2 below must leave no trace in the raw output.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(session.manager->make_datagram(payload), payload);
  ASSERT_TRUE(session.manager->on_datagram(Protocol::Anonymous, 1, 2, payload).ok());
  const auto item = session.received();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->first, 7777);
  EXPECT_EQ(item->second, payload);
}

TEST(DatagramManager, AlteredShortOrUnportedDatagramsAreRefusedAndCounted) {
  Session remote(SessionKind::Datagram);
  const Bytes good = remote.manager->make_datagram(bytes_of("signed data"));
  struct Case {
    const char* name;
    Bytes body;
    bool invalid_data;  // Error::InvalidData rather than a failed verification
  };
  Bytes altered_data = good;
  // Flips one bit of the data, so the final "a" (0x61) becomes 0x60 under an unchanged signature.
  altered_data.back() ^= 1;
  Bytes altered_signature = good;
  altered_signature[391 + 10] ^= 0x80;
  // The signature covers the data alone, so only the signing key's bytes make another signer.
  Bytes altered_key = good;
  altered_key[360] ^= 1;
  Bytes appended = good;
  // The signature length is fixed by the key, so an extra byte counts as data and the signature no
  // longer matches.
  appended.push_back('!');
  // 391 + 63 bytes stop one short of a full signature, and 300 bytes are fewer than either
  // destination size, 387 or 391. Both are refused for length, before any signature is checked.
  const std::vector<Case> cases = {
      {"data altered", altered_data, false},
      {"signature altered", altered_signature, false},
      {"signing key altered", altered_key, false},
      {"byte appended", appended, false},
      {"no signature", Bytes(good.begin(), good.begin() + 391 + 63), true},
      {"destination cut", Bytes(good.begin(), good.begin() + 300), true},
      {"empty", Bytes{}, true},
      {"unknown certificate", [&] {
         Bytes b = good;
         // Byte 384 is the first of the certificate, right after the keys, so the parse fails and
         // the signature is never reached.
         b[384] = 3;
         return b;
       }(), true},
  };
  // One session takes all the cases, so its counter climbs from 1 to 8 and shows that each refusal
  // counts exactly once.
  Session session(SessionKind::Datagram);
  std::uint64_t expected_drops = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = session.manager->on_datagram(Protocol::Datagram, 0, 0, c.body);
    ASSERT_FALSE(result.ok());
    // For the other cases the test asks just for a failure, not for a particular verification
    // error.
    if (c.invalid_data) {
      EXPECT_TRUE(std::holds_alternative<Error::InvalidData>(result.error().value()));
    }
    EXPECT_FALSE(session.received());
    EXPECT_EQ(session.dropped(), ++expected_drops);
  }
  // The session goes on: the untouched body still arrives.
  EXPECT_TRUE(session.manager->on_datagram(Protocol::Datagram, 0, 0, good).ok());
  EXPECT_TRUE(session.received());
}

TEST(DatagramManager, SessionWithoutUsablePortDropsEveryInboundDatagram) {
  Session remote(SessionKind::Datagram);
  // Properly signed, so the refusals below come from the missing port and not from the body.
  const Bytes body = remote.manager->make_datagram(bytes_of("x"));
  for (const std::optional<std::string>& port : {std::optional<std::string>("abc"), std::optional<std::string>("65536"),
                                                std::optional<std::string>("-1"), std::optional<std::string>()}) {
    SCOPED_TRACE(port.value_or("<none>"));
    Session session(SessionKind::Datagram, port);
    // The raw and the repliable path each have a port check of their own; one drop from each makes
    // the 2 expected below.
    for (const auto protocol : {Protocol::Datagram, Protocol::Anonymous}) {
      const auto result = session.manager->on_datagram(protocol, 0, 0, body);
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(std::holds_alternative<Error::InvalidState>(result.error().value()));
    }
    EXPECT_FALSE(session.received());
    EXPECT_EQ(session.dropped(), 2u);
  }
}

TEST(DatagramManager, PortOptionIsDecimalWithOptionalPlus) {
  // "99999999999" is refused at its fifth digit, when the value reaches 99999, while fifteen
  // characters pass if the leading ones are zeros. One plus sign is removed, so the second in
  // "++80" counts as a non-digit. An empty pair of braces means no port.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"0", 0},      {"80", 80},         {"+80", 80},          {"0080", 80},         {"65535", 65535},
      {"65536", {}}, {"", {}},           {"+", {}},            {"-1", {}},           {" 80", {}},
      {"80 ", {}},   {"8o", {}},         {"++80", {}},         {"99999999999", {}},  {"000000000065535", 65535},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << text;
}

TEST(DatagramManager, FullOrClosedClientChannelDropsSilentlyButCounts) {
  Session session(SessionKind::Anonymous, "7777", 1);
  const Bytes payload = bytes_of("raw");
  EXPECT_TRUE(session.manager->on_datagram(Protocol::Anonymous, 0, 0, payload).ok());
  // The single slot is still taken by the first datagram, so this one is dropped, yet the call
  // reports success.
  EXPECT_TRUE(session.manager->on_datagram(Protocol::Anonymous, 0, 0, payload).ok());
  EXPECT_EQ(session.dropped(), 1u);
  // Emptying the channel before closing it makes room again, so the next drop can come only from
  // the closed channel, not from a full one.
  EXPECT_TRUE(session.received());
  session.client.close();
  EXPECT_TRUE(session.manager->on_datagram(Protocol::Anonymous, 0, 0, payload).ok());
  EXPECT_EQ(session.dropped(), 2u);
}

}  // namespace
