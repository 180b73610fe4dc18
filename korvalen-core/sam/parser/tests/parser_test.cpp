// SAMv3 command lines against what the bridge must make of them: every command word, the
// spacing and prefix rules, option values, defaults, key material and the refusals with their
// exact log lines (or none).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/crypto/base32.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/sam/parser/command.hpp"
#include "korvalen-core/sam/parser/log_limiter.hpp"
#include "korvalen-core/sam/parser/options.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::sam::parser;
using korvalen_base::log::CaptureLogs;
using korvalen_base::log::Level;

// Client text carries destinations and keys in this encoding, so the cases build their lines with
// it.
std::string b64(std::span<const std::uint8_t> bytes) { return crypto::base64_encode(bytes); }

// A real Ed25519 destination with its two private keys, in the layout SESSION CREATE reads.
struct Keys {
  // Must be declared before `destination`, whose initializer reads this key's public half.
  crypto::SigningPrivateKey signing = crypto::SigningPrivateKey::random();
  primitives::Destination destination = primitives::Destination::from_verifying_key(signing.public_key());
  std::vector<std::uint8_t> x25519 = std::vector<std::uint8_t>(32, 0x42);

  // The destination, the X25519 key, the seed, then `extra` more bytes; cut to `keys_len` key bytes.
  std::string private_text(std::size_t keys_len = 64, std::size_t extra = 0) const {
    std::vector<std::uint8_t> bytes(destination.serialized_bytes().begin(), destination.serialized_bytes().end());
    bytes.insert(bytes.end(), x25519.begin(), x25519.end());
    bytes.insert(bytes.end(), signing.seed().span().begin(), signing.seed().span().end());
    // Cuts after both keys are in place: a `keys_len` of 63 removes just the last byte of the
    // seed, the shortest possible shortfall.
    bytes.resize(destination.serialized_len() + keys_len);
    // Added after the cut, so the extra bytes never make up for missing key bytes.
    bytes.insert(bytes.end(), extra, 0xee);
    return b64(bytes);
  }
  // Without private keys: good for STREAM CONNECT, refused by SESSION CREATE.
  std::string public_text() const { return b64(destination.serialized_bytes()); }
};

// A 387-byte DSA-SHA1 destination (NULL certificate).
std::vector<std::uint8_t> dsa_destination() {
  std::vector<std::uint8_t> bytes(387, 0x5a);
  // The last three bytes are the certificate: type 0, then a two-byte length of 0.
  bytes[384] = 0;
  bytes[385] = 0;
  bytes[386] = 0;
  return bytes;
}

using Check = std::function<void(const SamCommand&)>;

// One line and all that is expected of it. A refusal that should be silent leaves both `check` and
// `log` empty, so any parser line then fails the case.
struct Case {
  std::string line;
  Check check;               // nothing: no command expected
  const char* log = nullptr;  // the parser's one line, or nothing for a silent result
  Level level = Level::Warn;
};

// The factories below capture their arguments by value, because the check runs long after the
// factory has returned. ASSERT_TRUE leaves only the lambda, which protects the dereferences after
// it.
Check hello(std::optional<SamVersion> min, std::optional<SamVersion> max) {
  return [=](const SamCommand& c) {
    const auto* h = c.get<SamCommand::Hello>();
    ASSERT_TRUE(h) << c.debug();
    EXPECT_EQ(h->min, min);
    EXPECT_EQ(h->max, max);
  };
}

// Compares the whole option map, so it also proves that ID, STYLE and DESTINATION were left out of
// it.
Check session(std::string id, SessionKind kind, Options options) {
  return [=](const SamCommand& c) {
    const auto* s = c.get<SamCommand::CreateSession>();
    ASSERT_TRUE(s) << c.debug();
    EXPECT_EQ(s->session_id, id);
    EXPECT_EQ(s->session_kind, kind);
    EXPECT_EQ(s->options, options);
    // Both pointers are checked first, because the next line dereferences the signing key.
    ASSERT_TRUE(s->destination.signing_key && s->destination.private_key);
    // The destination must belong to the signing key, for fresh keys as well as for given ones.
    EXPECT_EQ(s->destination.destination.verifying_key(), s->destination.signing_key->public_key());
  };
}

// Unlike a created session, the options expected here include ID itself.
Check accept(std::string id, Options options) {
  return [=](const SamCommand& c) {
    const auto* a = c.get<SamCommand::Accept>();
    ASSERT_TRUE(a) << c.debug();
    EXPECT_EQ(a->session_id, id);
    EXPECT_EQ(a->options, options);
  };
}

// The id is fixed, so each case using this check must send ID=a.
Check forward(std::uint16_t port) {
  return [=](const SamCommand& c) {
    const auto* f = c.get<SamCommand::Forward>();
    ASSERT_TRUE(f) << c.debug();
    EXPECT_EQ(f->session_id, "a");
    EXPECT_EQ(f->port, port);
    // `at` throws if PORT is absent, so this also shows that the port's text stays among the
    // options beside the parsed number.
    EXPECT_EQ(f->options.at("PORT").empty(), false);
  };
}

// The name is expected just as the client wrote it: neither "ME" nor a scheme is interpreted by
// the parser.
Check lookup(std::string name) {
  return [=](const SamCommand& c) {
    const auto* n = c.get<SamCommand::NamingLookup>();
    ASSERT_TRUE(n) << c.debug();
    EXPECT_EQ(n->name, name);
  };
}

Check generate() {
  return [](const SamCommand& c) { EXPECT_TRUE(c.get<SamCommand::GenerateDestination>()) << c.debug(); };
}

// The type comes back as text, so "07" must not turn into "7".
Check unsupported_type(std::string type) {
  return [=](const SamCommand& c) {
    const auto* u = c.get<SamCommand::UnsupportedSignatureType>();
    ASSERT_TRUE(u) << c.debug();
    EXPECT_EQ(u->signature_type, type);
  };
}

// Checks what all connects share, then hands the host to the caller's own check. Cases using it
// must send ID=a.
Check connect_to(std::function<void(const HostKind&)> host) {
  return [=](const SamCommand& c) {
    const auto* s = c.get<SamCommand::Connect>();
    ASSERT_TRUE(s) << c.debug();
    EXPECT_EQ(s->session_id, "a");
    EXPECT_TRUE(s->options.contains("ID") && s->options.contains("DESTINATION"));
    host(s->host);
  };
}

// Parses each line with no limiter, so that repeated refusals of one kind are all logged. Checks
// the command first, then the lines the parser wrote.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Lines with a base64 destination are long; the first 120 characters are enough to recognise a
    // case.
    SCOPED_TRACE(c.line.size() > 120 ? c.line.substr(0, 120) + "..." : c.line);
    // A new capture for each case keeps the lines of one from counting in the next.
    CaptureLogs logs;
    auto command = SamCommand::parse(c.line);
    if (c.check) {
      // A failure here returns from `run`, so the remaining cases of the table are not tried.
      ASSERT_TRUE(command);
      c.check(*command);
    } else {
      EXPECT_FALSE(command) << command->debug();
    }
    std::vector<std::string> warnings, traces;
    for (const auto& e : logs.events()) {
      // Other parts of the program may log during a parse; only the parser's own lines are
      // compared.
      if (e.target != "korvalen::sam::parser") continue;
      (e.level == Level::Trace ? traces : warnings).push_back(e.message);
    }
    if (c.log == nullptr) {
      // The message is built only when the check fails, and then one of the two lists has an
      // entry, so `front` is valid.
      EXPECT_TRUE(warnings.empty() && traces.empty()) << (warnings.empty() ? traces : warnings).front();
    } else if (c.level == Level::Trace) {
      // A command that succeeds with a trace line must not warn as well.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      EXPECT_EQ(traces, std::vector<std::string>{c.log});
    } else {
      // Traces are left out of this comparison on purpose of the order in `connect_target`: a bad
      // .b32.i2p address first logs its trace line and then the warning.
      EXPECT_EQ(warnings, std::vector<std::string>{c.log});
      EXPECT_EQ(logs.find(c.log)->level, c.level);
    }
  }
}

// An unsupported version does not refuse the greeting: MIN=3.0 and MAX=4 still give a Hello, with
// no value in the field. A line whose first word is unknown is refused silently, while a known
// word with the wrong partner logs a warning.
TEST(SamCommandParse, HelloAndTheLineGrammar) {
  const auto V31 = SamVersion::V31, V32 = SamVersion::V32, V33 = SamVersion::V33;
  run({
      {"HELLO VERSION MIN=3.1 MAX=3.3", hello(V31, V33)},
      {"HELLO VERSION", hello(std::nullopt, std::nullopt)},
      {"HELLO VERSION MIN=3.0 MAX=4", hello(std::nullopt, std::nullopt)},
      {"HELLO VERSION MIN=3.10 MAX=\"3.2\"", hello(std::nullopt, V32)},
      {"HELLO VERSION MAX=3", hello(std::nullopt, std::nullopt)},
      // Words are prefixes, with at most one space after each.
      {"HELLOVERSION MIN=3.1", hello(V31, std::nullopt)},
      {"HELLO VERSIONMIN=3.1", hello(V31, std::nullopt)},
      {"HELLO  VERSION MIN=3.1", nullptr, "unrecognized command"},
      {"HELLO VERSION  MIN=3.1", hello(V31, std::nullopt)},
      {"HELLO", nullptr, "unrecognized command"},
      {"hello version", nullptr},
      {" HELLO VERSION", nullptr},
      {"", nullptr},
      {"GARBAGE=1", nullptr},
      // A client sending CR LF.
      {"HELLO VERSION MIN=3.1 MAX=3.2\r", hello(V31, V32)},
      // Keys are case-sensitive; a repeated key keeps its last value.
      {"HELLO VERSION min=3.1 MAX=3.1 MAX=3.3", hello(std::nullopt, V33)},
      {"SESSION ADD ID=x", nullptr, "unrecognized command"},
      {"STREAM STATUS ID=x", nullptr, "unrecognized command"},
      {"SESSION CONNECT ID=x", nullptr, "unrecognized command"},
      {"NAMING GENERATE NAME=x", nullptr, "unrecognized command"},
      {"DEST LOOKUP", nullptr, "unrecognized command"},
  });

  // The table compares only messages, so the fields are checked here. The double space leaves no
  // subcommand, reported as "none"; CONNECT after SESSION is a known word and is reported by name.
  CaptureLogs logs;
  EXPECT_FALSE(SamCommand::parse("HELLO  VERSION"));
  EXPECT_FALSE(SamCommand::parse("SESSION CONNECT ID=x"));
  const auto events = logs.events();
  // Asserted, because the lines below index both events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field("command"), "HELLO");
  EXPECT_EQ(events[0].field("subcommand"), "none");
  EXPECT_EQ(events[1].field("command"), "SESSION");
  EXPECT_EQ(events[1].field("subcommand"), "CONNECT");
}

TEST(SamCommandParse, OptionValues) {
  // Copies the slices into strings so that they compare directly with the expected pairs.
  const auto options = [](std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : parse_options(text).pairs) out.emplace_back(k, v);
    return out;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // `rest` shows where reading stopped. It starts at the blanks before the failing pair, since the
  // parser goes back to the start of that round.
  struct OptionCase {
    std::string text;
    Pairs pairs;
    std::string rest;
  };
  // The unclosed quote shows the fallback: `K="open value` has no closing quote, so the value is
  // read as bare and ends at the space, quote mark included. The next round finds "value" without
  // "=", and " value" is left. For "ID= Y=1" the bare value is empty, so nothing is consumed and
  // the whole text is left.
  const std::vector<OptionCase> cases = {
      {"A=1 b.c_2=x\ty=z", {{"A", "1"}, {"b.c_2", "x"}, {"y", "z"}}, ""},
      {"  \r\n A=1  ", {{"A", "1"}}, "  "},
      // Quoted values: the quotes go, escaping backslashes stay.
      {R"(K="a b" L=2)", {{"K", "a b"}, {"L", "2"}}, ""},
      {R"(K="say \"hi\" \\ ok")", {{"K", R"(say \"hi\" \\ ok)"}}, ""},
      // An empty quoted value, one with a bad escape or no closing quote: read again as bare.
      {R"(K="" L=1)", {{"K", R"("")"}, {"L", "1"}}, ""},
      {R"(K="a\x" L=1)", {{"K", R"("a\x")"}, {"L", "1"}}, ""},
      {R"(K="open value)", {{"K", R"("open)"}}, " value"},
      // Bare values end at any white space, Unicode's too.
      {"K=a\xc2\xa0" "b=1", {{"K", "a"}}, "\xc2\xa0" "b=1"},
      {"K=\xe2\x80\x83x", {}, "K=\xe2\x80\x83x"},
      {"K=caf\xc3\xa9 L=2", {{"K", "caf\xc3\xa9"}, {"L", "2"}}, ""},
      // The first thing that is no pair ends the options.
      {"ID=a SILENT=true X Y=1", {{"ID", "a"}, {"SILENT", "true"}}, " X Y=1"},
      {"ID=a 1X=2 Y=1", {{"ID", "a"}}, " 1X=2 Y=1"},
      {"ID = a", {}, "ID = a"},
      {"ID=", {}, "ID="},
      {"ID= Y=1", {}, "ID= Y=1"},
      {"ID=a=b", {{"ID", "a=b"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(options(c.text), c.pairs);
    // Checked as well as the pairs, because the same pairs could come from a parser that stopped
    // at another place.
    EXPECT_EQ(parse_options(c.text).rest, c.rest);
  }
  // Lookups see the last value of a repeated key.
  EXPECT_EQ(*parse_options("ID=a ID=b").find("ID"), "b");
  // No match gives a null pointer; keys differing only in case are different keys.
  EXPECT_EQ(parse_options("id=a").find("ID"), nullptr);
}

// Covers the order of the refusals, the default HOST, both sources of keys and the silent refusal
// of bad key material.
TEST(SamCommandParse, SessionCreate) {
  const Keys keys;
  const std::string priv = keys.private_text();
  // Each refused line lacks or spoils one thing, so the expected message names the check that
  // caught it. The private destinations test the length limit from both sides: 64 key bytes pass
  // and 63 do not. "AAAA" is sound base64 but decodes to three bytes, far too few for a
  // destination, and must be refused without a line.
  run({
      {"SESSION CREATE STYLE=STREAM ID=a DESTINATION=TRANSIENT inbound.length=1",
       session("a", SessionKind::Stream, {{"inbound.length", "1"}})},
      {"SESSION CREATE STYLE=DATAGRAM ID=a DESTINATION=TRANSIENT PORT=7655",
       session("a", SessionKind::Datagram, {{"PORT", "7655"}, {"HOST", "127.0.0.1"}})},
      {"SESSION CREATE STYLE=RAW ID=a DESTINATION=TRANSIENT PORT=7655 HOST=10.1.1.1",
       session("a", SessionKind::Anonymous, {{"PORT", "7655"}, {"HOST", "10.1.1.1"}})},
      {"SESSION CREATE STYLE=STREAM ID=a ID=b DESTINATION=TRANSIENT SIGNATURE_TYPE=EdDSA_SHA512_Ed25519",
       session("b", SessionKind::Stream, {{"SIGNATURE_TYPE", "EdDSA_SHA512_Ed25519"}})},
      {"SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT", nullptr, "session id missing from `SESSION CREATE`"},
      {"SESSION CREATE STYLE=STREAM id=a DESTINATION=TRANSIENT", nullptr, "session id missing from `SESSION CREATE`"},
      {"SESSION CREATE ID=a DESTINATION=TRANSIENT", nullptr, "unsupported session kind"},
      {"SESSION CREATE STYLE=MASTER ID=a DESTINATION=TRANSIENT", nullptr, "unsupported session kind"},
      {"SESSION CREATE STYLE=PRIMARY ID=a DESTINATION=TRANSIENT", nullptr, "unsupported session kind"},
      {"SESSION CREATE STYLE=DATAGRAM2 ID=a DESTINATION=TRANSIENT", nullptr, "unsupported session kind"},
      {"SESSION CREATE STYLE=stream ID=a DESTINATION=TRANSIENT", nullptr, "unsupported session kind"},
      {"SESSION CREATE STYLE=DATAGRAM ID=a DESTINATION=TRANSIENT", nullptr, "only forwarded raw datagrams are supported"},
      {"SESSION CREATE STYLE=RAW ID=a DESTINATION=TRANSIENT", nullptr, "only forwarded raw datagrams are supported"},
      {"SESSION CREATE STYLE=STREAM ID=a", nullptr, "destination type not specified"},
      {"SESSION CREATE STYLE=STREAM ID=a DESTINATION=transient", nullptr},
      // Private destinations: 64 key bytes after the destination are needed, more are ignored.
      {"SESSION CREATE STYLE=STREAM ID=a DESTINATION=" + priv, session("a", SessionKind::Stream, {})},
      {"SESSION CREATE STYLE=STREAM ID=a DESTINATION=" + keys.private_text(64, 36), session("a", SessionKind::Stream, {})},
      {"SESSION CREATE STYLE=STREAM ID=a DESTINATION=" + keys.private_text(63), nullptr},
      {"SESSION CREATE STYLE=STREAM ID=a DESTINATION=" + keys.public_text(), nullptr},
      {"SESSION CREATE STYLE=STREAM ID=a DESTINATION=" + priv.substr(0, priv.size() - 1), nullptr},
      {"SESSION CREATE STYLE=STREAM ID=a DESTINATION=AAAA", nullptr},
  });

  // The keys are the ones written, and the destination is the one given.
  for (const std::size_t extra : {0u, 100u - 64u}) {
    // Parsed once with exactly the needed bytes and once with 36 more, which must change nothing.
    auto command = SamCommand::parse("SESSION CREATE STYLE=STREAM ID=a DESTINATION=" + keys.private_text(64, extra));
    ASSERT_TRUE(command);
    const auto& context = command->get<SamCommand::CreateSession>()->destination;
    EXPECT_EQ(context.destination, keys.destination);
    // The X25519 key comes before the seed in the text, so swapping the two reads would fail here
    // and on the next line.
    EXPECT_TRUE(std::ranges::equal(context.private_key->bytes(), keys.x25519));
    EXPECT_TRUE(context.signing_key->seed() == keys.signing.seed());
    // "destination: " is 13 characters long, so the context's own name must follow the label
    // directly. If both texts were missing, npos + 13 would wrap around to 12 and the check would
    // still fail.
    EXPECT_EQ(command->debug().find("DestinationContext"), command->debug().find("destination: ") + 13);
    // The short form names the session id and nothing of the keys.
    EXPECT_EQ(command->to_string(), "SamCommand::CreateSession(a)");
  }
  // TRANSIENT draws fresh keys, from the caller's source when it gives one.
  auto first = SamCommand::parse("SESSION CREATE STYLE=STREAM ID=a DESTINATION=TRANSIENT");
  auto second = SamCommand::parse("SESSION CREATE STYLE=STREAM ID=a DESTINATION=TRANSIENT");
  // Two identical lines must not share a destination, which holds only if the keys are drawn anew
  // for each parse.
  EXPECT_NE(first->get<SamCommand::CreateSession>()->destination.destination,
            second->get<SamCommand::CreateSession>()->destination.destination);
  // A source with a fixed output makes its use visible in the key bytes.
  const auto zeros = [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0); };
  auto seeded = SamCommand::parse("SESSION CREATE STYLE=STREAM ID=a DESTINATION=TRANSIENT", {.fill = zeros});
  EXPECT_TRUE(std::ranges::all_of(seeded->get<SamCommand::CreateSession>()->destination.private_key->bytes(),
                                  [](std::uint8_t b) { return b == 0; }));
}

// Covers the three kinds of connect target, the port's range and the missing-key refusals. Every
// connect that succeeds by name also logs one trace line; a full base64 destination logs none.
TEST(SamCommandParse, StreamCommands) {
  const Keys keys;
  const std::string pub = keys.public_text();
  const auto dsa = dsa_destination();
  std::vector<std::uint8_t> hash(32);
  // The largest value is 31 * 7 = 217, so no byte wraps and all 32 differ; a decoder that mixed up
  // their order would be noticed.
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 7);
  const std::string b32 = crypto::base32_encode(hash);
  const auto is_b32 = [&](const HostKind& h) {
    const auto* b = std::get_if<HostKind::B32Host>(&h.value);
    ASSERT_TRUE(b);
    // Compared as an id built from the same hash, so the encoding in the line and the decoding in
    // the parser must cancel out.
    EXPECT_EQ(b->destination, primitives::DestinationId::from(hash));
  };
  const auto is_host = [](std::string name) {
    return [=](const HostKind& h) {
      const auto* host = std::get_if<HostKind::Host>(&h.value);
      ASSERT_TRUE(host);
      EXPECT_EQ(host->host, name);
    };
  };
  // Compares serialized bytes, so a destination must come out exactly as it went in, whatever its
  // signature type.
  const auto is_destination = [](std::vector<std::uint8_t> bytes) {
    return [=](const HostKind& h) {
      const auto* d = std::get_if<HostKind::Destination>(&h.value);
      ASSERT_TRUE(d);
      EXPECT_TRUE(std::ranges::equal(d->destination.serialized_bytes(), bytes));
    };
  };
  const std::vector<std::uint8_t> ed(keys.destination.serialized_bytes().begin(), keys.destination.serialized_bytes().end());
  std::vector<std::uint8_t> ed_and_more = ed;
  // Ten bytes after the destination, which the parser must ignore: the case using them expects
  // plain `ed`.
  ed_and_more.insert(ed_and_more.end(), 10, 1);
  const auto trace = Level::Trace;
  run({
      {"STREAM CONNECT ID=a DESTINATION=" + pub, connect_to(is_destination(ed))},
      {"STREAM CONNECT ID=a DESTINATION=" + b64(ed_and_more) + " SILENT=false", connect_to(is_destination(ed))},
      {"STREAM CONNECT ID=a DESTINATION=" + b64(dsa), connect_to(is_destination(dsa))},
      {"STREAM CONNECT ID=a DESTINATION=" + b32 + ".b32.i2p", connect_to(is_b32), "stream connect for .b32.i2p address", trace},
      {"STREAM CONNECT ID=a DESTINATION=http://" + b32 + ".b32.i2p/index.html", connect_to(is_b32),
       "stream connect for .b32.i2p address", trace},
      {"STREAM CONNECT ID=a DESTINATION=https://" + b32 + ".b32.i2p:80", connect_to(is_b32),
       "stream connect for .b32.i2p address", trace},
      {"STREAM CONNECT ID=a DESTINATION=HTTP://" + b32 + ".b32.i2p", nullptr, "invalid .b32.i2p address"},
      {"STREAM CONNECT ID=a DESTINATION=" + b32.substr(0, 50) + ".b32.i2p", nullptr, "invalid .b32.i2p address"},
      {"STREAM CONNECT ID=a DESTINATION=.b32.i2p", nullptr, "invalid .b32.i2p address"},
      {"STREAM CONNECT ID=a DESTINATION=zzz1.b32.i2p", nullptr, "invalid .b32.i2p address"},
      {"STREAM CONNECT ID=a DESTINATION=example.i2p", connect_to(is_host("example.i2p")),
       "stream connect for .i2p address", trace},
      {"STREAM CONNECT ID=a DESTINATION=https://example.i2p", connect_to(is_host("example.i2p")),
       "stream connect for .i2p address", trace},
      {"STREAM CONNECT ID=a DESTINATION=example.I2P", nullptr},
      {"STREAM CONNECT ID=a DESTINATION=" + pub.substr(0, 100), nullptr},
      {"STREAM CONNECT ID=a DESTINATION=" + pub.substr(1), nullptr},
      {"STREAM CONNECT", nullptr, "session id missing for `STREAM CONNECT`"},
      {"STREAM CONNECT DESTINATION=" + pub, nullptr, "session id missing for `STREAM CONNECT`"},
      {"STREAM CONNECT ID=a", nullptr, "destination missing for `STREAM CONNECT`"},
      {"STREAM ACCEPT ID=a SILENT=true X Y=1", accept("a", {{"ID", "a"}, {"SILENT", "true"}})},
      {"STREAM ACCEPT ID=a ID=b", accept("b", {{"ID", "b"}})},
      {"STREAM ACCEPT SILENT=true", nullptr, "session id missing for `STREAM ACCEPT`"},
      {"STREAM FORWARD ID=a PORT=+80", forward(80)},
      {"STREAM FORWARD ID=a PORT=0 HOST=127.0.0.1 SILENT=true", forward(0)},
      {"STREAM FORWARD ID=a PORT=65535", forward(65535)},
      {"STREAM FORWARD ID=a PORT=000080", forward(80)},
      {"STREAM FORWARD ID=a PORT=-1", nullptr},
      {"STREAM FORWARD ID=a PORT=+", nullptr},
      {"STREAM FORWARD ID=a PORT=65536", nullptr},
      {"STREAM FORWARD ID=a PORT=99999999999999999999", nullptr},
      {"STREAM FORWARD ID=a PORT=80a", nullptr},
      {"STREAM FORWARD PORT=80", nullptr, "session id missing for `STREAM FORWARD`"},
      {"STREAM FORWARD ID=a", nullptr, "destination missing for `STREAM FORWARD`"},
  });
  auto forwarded = SamCommand::parse("STREAM FORWARD ID=a PORT=80 HOST=h");
  // PORT stays in the map as text although it was also parsed, and HOST is passed on only there.
  EXPECT_EQ(forwarded->get<SamCommand::Forward>()->options, (Options{{"ID", "a"}, {"PORT", "80"}, {"HOST", "h"}}));
  EXPECT_EQ(forwarded->to_string(), "SamCommand::Forward(a)");
  // The printed names StreamAccept and StreamConnect differ from the type names Accept and
  // Connect.
  EXPECT_EQ(SamCommand::parse("STREAM ACCEPT ID=x")->to_string(), "SamCommand::StreamAccept(x)");
  EXPECT_EQ(SamCommand::parse("STREAM CONNECT ID=x DESTINATION=a.i2p")->to_string(), "SamCommand::StreamConnect(x)");
  CaptureLogs logs;
  (void)SamCommand::parse("STREAM CONNECT ID=a DESTINATION=http://x.b32.i2p");
  // The warning carries the destination as the client sent it, with the scheme that was stripped
  // for decoding.
  EXPECT_EQ(logs.find("invalid .b32.i2p address")->field("destination"), "http://x.b32.i2p");
}

TEST(SamCommandParse, NamingAndDestGenerate) {
  // A lookup without NAME is refused without a line, and a trailing CR ends a bare value instead
  // of joining it. Signature types are compared as text, not as numbers, so "07" is unsupported
  // although "7" is accepted.
  run({
      {"NAMING LOOKUP NAME=ME", lookup("ME")},
      {"NAMING LOOKUP NAME=\"a b\" OTHER=1", lookup("a b")},
      {"NAMING LOOKUP NAME=http://x.i2p\r", lookup("http://x.i2p")},
      {"NAMING LOOKUP", nullptr},
      {"NAMING LOOKUP name=ME", nullptr},
      // DEST GENERATE means Ed25519 when it names no type, the number 7 or its name.
      {"DEST GENERATE", generate()},
      {"DEST GENERATE SIGNATURE_TYPE=7", generate()},
      {"DEST GENERATE SIGNATURE_TYPE=EdDSA_SHA512_Ed25519", generate()},
      {"DEST GENERATE\r", generate()},
      // Any other type gets its own answer, and the connection goes on.
      {"DEST GENERATE SIGNATURE_TYPE=1", unsupported_type("1"), "unsupported signature type"},
      {"DEST GENERATE SIGNATURE_TYPE=07", unsupported_type("07"), "unsupported signature type"},
      {"DEST GENERATE SIGNATURE_TYPE=ECDSA_SHA256_P256", unsupported_type("ECDSA_SHA256_P256"),
       "unsupported signature type"},
  });
  EXPECT_EQ(SamCommand::parse("NAMING LOOKUP NAME=ME")->to_string(), "SamCommand::NamingLookup(ME)");
  EXPECT_EQ(SamCommand::parse("DEST GENERATE")->to_string(), "SamCommand::GenerateDestination");
  // `to_string` prints an absent version as None, and `debug` also names the fields.
  EXPECT_EQ(SamCommand::parse("HELLO VERSION MAX=3.2")->to_string(), "SamCommand::Hello(None, Some(V32))");
  EXPECT_EQ(SamCommand::parse("HELLO VERSION MIN=3.1")->debug(), "Hello { min: Some(V31), max: None }");
  EXPECT_EQ(SamVersion(SamVersion::V33).to_string(), "3.3");
}

// Uses a clock the test moves by hand, so the interval passes without waiting.
TEST(SamCommandParse, RefusalLinesAreRateLimitedPerKind) {
  korvalen_base::task::Duration now{};
  // Captures `now` by reference, so adding to it later moves the limiter's time forward.
  SamLogLimiter limiter([&] { return now; });
  CaptureLogs logs;
  const ParseEnv env{.log = &limiter};
  // The first of the five goes out and four are held back. All five are refused alike: limiting
  // affects the log, not the result.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(SamCommand::parse("STREAM ACCEPT", env));
  // A different message has its own limit, so it goes out although no time has passed.
  EXPECT_FALSE(SamCommand::parse("STREAM FORWARD ID=a", env));
  EXPECT_EQ(logs.count("session id missing for `STREAM ACCEPT`"), 1u);
  EXPECT_EQ(logs.count("destination missing for `STREAM FORWARD`"), 1u);
  // Exactly one interval must be enough for the next line of a kind to go out.
  now += SamLogLimiter::kInterval;
  EXPECT_FALSE(SamCommand::parse("STREAM ACCEPT", env));
  const auto events = logs.events();
  ASSERT_EQ(logs.count("session id missing for `STREAM ACCEPT`"), 2u);
  // The admitted line reports the four held back before it.
  EXPECT_EQ(events.back().field("suppressed"), "4");
  // The total keeps its count after those four have been reported.
  EXPECT_EQ(limiter.total_suppressed(), 4u);
}

TEST(SamCommandParse, SummaryHoldsWordsAndKeysOnly) {
  const Keys keys;
  // The bad STYLE shows that a summary depends only on the grammar, not on whether the command
  // would be accepted. The key list must hold DESTINATION without its private value.
  const auto summary = summarize("SESSION CREATE STYLE=BAD ID=a DESTINATION=" + keys.private_text());
  EXPECT_EQ(summary.words, "SESSION CREATE");
  EXPECT_EQ(summary.keys, "STYLE ID DESTINATION");
  // Key material sent alone, with no command word in front, must leave no trace in the summary.
  const auto unknown = summarize(keys.private_text());
  EXPECT_EQ(unknown.words, "");
  EXPECT_EQ(unknown.keys, "");
}

}  // namespace
