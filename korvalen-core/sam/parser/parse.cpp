// SamCommand::parse: the line grammar (command word, subcommand word, options) and the command
// table with its keys, defaults and decoding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/base32.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/sam/parser/command.hpp"
#include "korvalen-core/sam/parser/log_limiter.hpp"
#include "korvalen-core/sam/parser/options.hpp"

namespace korvalen_core::sam::parser {

namespace {

// The parser tests pick out this parser's lines by this exact text.
constexpr const char* kTarget = "korvalen::sam::parser";
constexpr auto kWarn = korvalen_base::log::Level::Warn;
constexpr auto kTrace = korvalen_base::log::Level::Trace;

// `take_word` returns the first word that matches, so a word that is a prefix of another would
// have to come after it. No word in either table is.
constexpr std::array<std::string_view, 5> kCommands = {"HELLO", "SESSION", "STREAM", "NAMING", "DEST"};
constexpr std::array<std::string_view, 7> kSubcommands = {"VERSION", "CREATE", "CONNECT", "ACCEPT",
                                                          "FORWARD", "LOOKUP", "GENERATE"};
// Both name signature type 7, Ed25519; a client that names none means it too.
constexpr std::string_view kEd25519Number = "7";
constexpr std::string_view kEd25519Name = "EdDSA_SHA512_Ed25519";
// The length of each of the two private keys that follow a destination.
constexpr std::size_t kKeyLen = 32;

// The first of `words` the text starts with, consumed.
template <std::size_t N>
std::string_view take_word(std::string_view& text, const std::array<std::string_view, N>& words) noexcept {
  // A prefix match with no word boundary: "HELLOVERSION" yields "HELLO" and leaves "VERSION".
  // Without a match the text stays as it was and the result is empty.
  for (const auto word : words) {
    if (text.starts_with(word)) {
      text.remove_prefix(word.size());
      return word;
    }
  }
  return {};
}

// Takes one space at most. In "HELLO  VERSION" the second space stays in front, so no subcommand
// matches.
void skip_one_space(std::string_view& text) noexcept {
  if (text.starts_with(' ')) text.remove_prefix(1);
}

// All views into the caller's text, which must outlive the line.
struct Line {
  std::string_view command;
  std::string_view subcommand;  // empty when none
  ParsedOptions options;
};

// "STREAM ACCEPT ID=a" becomes "STREAM", "ACCEPT" and the pair ID=a. An unknown first word gives
// nothing, while an unknown second word leaves `subcommand` empty and its text to the options.
std::optional<Line> split(std::string_view text) {
  Line line;
  line.command = take_word(text, kCommands);
  if (line.command.empty()) return std::nullopt;
  skip_one_space(text);
  line.subcommand = take_word(text, kSubcommands);
  skip_one_space(text);
  line.options = parse_options(text);
  return line;
}

// Copies the slices so that a command can outlive its line. Assigning in line order lets the last
// value of a repeated key win, as `ParsedOptions::find` does.
Options owned(const ParsedOptions& options) {
  Options out;
  for (const auto& [key, value] : options.pairs) out.insert_or_assign(std::string(key), std::string(value));
  return out;
}

std::string_view strip_scheme(std::string_view text) noexcept {
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (text.starts_with(scheme)) return text.substr(scheme.size());
  }
  return text;
}

// Destination::parse logs its own lines when given too few bytes; a client's short text is
// refused here without one.
std::optional<primitives::Parsed<primitives::Destination>> parse_destination(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < primitives::Destination::kNullCertificateLen) return std::nullopt;
  return primitives::Destination::parse(bytes);
}

// Wipes a decoded private destination however the decoding ends.
struct WipeOnExit {
  // A reference, so the guard must be declared after the bytes it wipes: it is then destroyed
  // first, while they still exist.
  std::vector<std::uint8_t>& bytes;
  ~WipeOnExit() { crypto::wipe(bytes); }
};

// With a deterministic `fill`, the order of the draws decides which bytes each key gets: signing
// key, X25519 key, then whatever the destination takes. The destination is built before `signing`
// is moved away, since it needs the public key.
std::optional<DestinationContext> transient_destination(crypto::RandomFill fill) {
  auto signing = std::make_unique<crypto::SigningPrivateKey>(fill != nullptr ? crypto::SigningPrivateKey::random(fill)
                                                                             : crypto::SigningPrivateKey::random());
  auto private_key = std::make_unique<crypto::StaticPrivateKey>(
      fill != nullptr ? crypto::StaticPrivateKey::random(fill) : crypto::StaticPrivateKey::random());
  auto destination = primitives::Destination::from_verifying_key(signing->public_key(), fill);
  return DestinationContext{std::move(destination), std::move(private_key), std::move(signing)};
}

// The destination, then the X25519 private key and the Ed25519 seed, 32 bytes each; more bytes
// are ignored.
std::optional<DestinationContext> private_destination(std::string_view text) {
  auto decoded = crypto::base64_decode(text);
  if (!decoded) return std::nullopt;
  // Set up before the first use of the bytes, so each return below wipes them.
  WipeOnExit wipe{*decoded};
  auto parsed = parse_destination(*decoded);
  // `rest` is what follows the destination. It must hold 64 bytes, or the two slices below would
  // reach past its end.
  if (!parsed || parsed->rest.size() < 2 * kKeyLen) return std::nullopt;
  auto private_key = std::make_unique<crypto::StaticPrivateKey>(parsed->rest.first<kKeyLen>());
  // Bytes 32 to 63 of `rest`, right after the X25519 key.
  auto seed = crypto::SigningPrivateKey::from_bytes(parsed->rest.subspan(kKeyLen, kKeyLen));
  if (!seed) return std::nullopt;
  return DestinationContext{std::move(parsed->value), std::move(private_key),
                            std::make_unique<crypto::SigningPrivateKey>(std::move(*seed))};
}

// The checks run in the order id, style, port, destination, and the first that fails decides the
// one line logged. Key material that cannot be decoded is refused without a line from here.
std::optional<SamCommand> create_session(const ParsedOptions& parsed, ParseEnv env) {
  const auto* id = parsed.find("ID");
  if (id == nullptr) {
    KORVALEN_SAM_LOG(env.log, kWarn, kTarget, "session id missing from `SESSION CREATE`");
    return std::nullopt;
  }
  const auto* style = parsed.find("STYLE");
  // Stays empty for a missing style and for an unknown one, so both end in the same refusal.
  std::optional<SessionKind> kind;
  if (style != nullptr) {
    if (*style == "STREAM") kind = SessionKind::Stream;
    if (*style == "DATAGRAM") kind = SessionKind::Datagram;
    if (*style == "RAW") kind = SessionKind::Anonymous;
  }
  if (!kind) {
    KORVALEN_SAM_LOG(env.log, kWarn, kTarget, "unsupported session kind",
                     KV("kind", style != nullptr ? *style : std::string_view("none")));
    return std::nullopt;
  }
  Options options;
  for (const auto& [key, value] : parsed.pairs) {
    // These three are used up here and travel in fields of their own. Other keys pass through
    // unexamined for the session to read.
    if (key == "ID" || key == "STYLE" || key == "DESTINATION") continue;
    options.insert_or_assign(std::string(key), std::string(value));
  }
  if (*kind != SessionKind::Stream) {
    if (!options.contains("PORT")) {
      KORVALEN_SAM_LOG(env.log, kWarn, kTarget, "only forwarded raw datagrams are supported");
      return std::nullopt;
    }
    // `try_emplace` leaves a HOST given by the client as it is.
    options.try_emplace("HOST", "127.0.0.1");
  }
  const auto* destination = parsed.find("DESTINATION");
  if (destination == nullptr) {
    KORVALEN_SAM_LOG(env.log, kWarn, kTarget, "destination type not specified");
    return std::nullopt;
  }
  // Any value but the exact word is taken for base64 key material, "transient" included.
  auto context = *destination == "TRANSIENT" ? transient_destination(env.fill) : private_destination(*destination);
  if (!context) return std::nullopt;
  return SamCommand{SamCommand::CreateSession{std::string(*id), *kind, std::move(*context), std::move(options)}};
}

// The order of the tests matters: a name ending in ".b32.i2p" also ends in ".i2p" and would be
// taken for a plain host name if that test came first. What has neither suffix is decoded as a
// full base64 destination.
std::optional<HostKind> connect_target(std::string_view target, ParseEnv env) {
  constexpr std::string_view kB32 = ".b32.i2p";
  // Searches anywhere in the text, so a port or a path may follow the suffix.
  if (target.find(kB32) != std::string_view::npos) {
    KORVALEN_SAM_LOG(env.log, kTrace, kTarget, "stream connect for .b32.i2p address", KV("destination", target));
    const auto name = strip_scheme(target);
    const auto decoded = crypto::base32_decode(name.substr(0, name.find(kB32)));
    // A name that is no 32-byte hash can match no lease set: refused as undecodable.
    if (!decoded || decoded->size() != primitives::DestinationId::kHashLen) {
      KORVALEN_SAM_LOG(env.log, kWarn, kTarget, "invalid .b32.i2p address", KV("destination", target));
      return std::nullopt;
    }
    return HostKind{HostKind::B32Host{primitives::DestinationId::from(*decoded)}};
  }
  // Here the suffix must be at the very end; "a.i2p/index.html" falls through to base64.
  if (target.ends_with(".i2p")) {
    KORVALEN_SAM_LOG(env.log, kTrace, kTarget, "stream connect for .i2p address", KV("destination", target));
    return HostKind{HostKind::Host{std::string(strip_scheme(target))}};
  }
  const auto decoded = crypto::base64_decode(target);
  if (!decoded) return std::nullopt;
  auto parsed = parse_destination(*decoded);
  if (!parsed) return std::nullopt;
  return HostKind{HostKind::Destination{std::move(parsed->value)}};
}

// One or more ASCII digits after an optional "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so `value` is at most 65535 before the next step and 655359 after
    // it, which fits 32 bits however long the text is. Leading zeros do no harm: "000080" is 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Whatever is neither CONNECT nor ACCEPT is handled as FORWARD, so the caller must pass only those
// three.
std::optional<SamCommand> stream_command(std::string_view subcommand, const ParsedOptions& parsed, ParseEnv env) {
  const auto* id = parsed.find("ID");
  if (subcommand == "CONNECT") {
    if (id == nullptr) {
      KORVALEN_SAM_LOG(env.log, kWarn, kTarget, "session id missing for `STREAM CONNECT`");
      return std::nullopt;
    }
    const auto* destination = parsed.find("DESTINATION");
    if (destination == nullptr) {
      KORVALEN_SAM_LOG(env.log, kWarn, kTarget, "destination missing for `STREAM CONNECT`");
      return std::nullopt;
    }
    auto host = connect_target(*destination, env);
    if (!host) return std::nullopt;
    // The options keep ID and DESTINATION too, unlike those of a created session.
    return SamCommand{SamCommand::Connect{std::string(*id), std::move(*host), owned(parsed)}};
  }
  if (subcommand == "ACCEPT") {
    if (id == nullptr) {
      KORVALEN_SAM_LOG(env.log, kWarn, kTarget, "session id missing for `STREAM ACCEPT`");
      return std::nullopt;
    }
    return SamCommand{SamCommand::Accept{std::string(*id), owned(parsed)}};
  }
  // FORWARD
  if (id == nullptr) {
    KORVALEN_SAM_LOG(env.log, kWarn, kTarget, "session id missing for `STREAM FORWARD`");
    return std::nullopt;
  }
  const auto* port_text = parsed.find("PORT");
  if (port_text == nullptr) {
    KORVALEN_SAM_LOG(env.log, kWarn, kTarget, "destination missing for `STREAM FORWARD`");
    return std::nullopt;
  }
  const auto port = parse_port(*port_text);
  if (!port) return std::nullopt;
  return SamCommand{SamCommand::Forward{std::string(*id), *port, owned(parsed)}};
}

// An unsupported type still yields a command, so the caller can tell it from a refused line and
// answer it.
std::optional<SamCommand> generate_destination(const ParsedOptions& parsed, ParseEnv env) {
  const auto* type = parsed.find("SIGNATURE_TYPE");
  if (type == nullptr || *type == kEd25519Number || *type == kEd25519Name) {
    return SamCommand{SamCommand::GenerateDestination{}};
  }
  KORVALEN_SAM_LOG(env.log, kWarn, kTarget, "unsupported signature type", KV("signature_type", *type));
  return SamCommand{SamCommand::UnsupportedSignatureType{std::string(*type)}};
}

}  // namespace

// Splits the line, then picks the command by its pair of words. An empty result covers every
// refusal, logged or not. The command holds copies, so it does not depend on `text` afterwards.
std::optional<SamCommand> SamCommand::parse(std::string_view text, ParseEnv env) {
  const auto line = split(text);
  if (!line) return std::nullopt;
  const auto& [command, subcommand, parsed] = *line;
  if (command == "HELLO" && subcommand == "VERSION") {
    const auto* min = parsed.find("MIN");
    const auto* max = parsed.find("MAX");
    // A version that is absent and one that `SamVersion::parse` does not accept look the same to
    // the caller: no value.
    return SamCommand{Hello{min != nullptr ? SamVersion::parse(*min) : std::nullopt,
                            max != nullptr ? SamVersion::parse(*max) : std::nullopt}};
  }
  if (command == "SESSION" && subcommand == "CREATE") return create_session(parsed, env);
  if (command == "STREAM" && (subcommand == "CONNECT" || subcommand == "ACCEPT" || subcommand == "FORWARD")) {
    return stream_command(subcommand, parsed, env);
  }
  if (command == "NAMING" && subcommand == "LOOKUP") {
    const auto* name = parsed.find("NAME");
    if (name == nullptr) return std::nullopt;
    return SamCommand{NamingLookup{std::string(*name)}};
  }
  if (command == "DEST" && subcommand == "GENERATE") return generate_destination(parsed, env);
  // Reached only when the first word is known, as in "SESSION CONNECT"; a line with an unknown
  // first word has already been refused silently.
  KORVALEN_SAM_LOG(env.log, kWarn, kTarget, "unrecognized command", KV("command", command),
                   KV("subcommand", subcommand.empty() ? std::string_view("none") : subcommand));
  return std::nullopt;
}

// Describes a line without its values, since the DESTINATION of a SESSION CREATE can hold private
// keys. A line with an unknown first word gives an empty summary, and a repeated key is listed
// each time.
LineSummary summarize(std::string_view text) {
  LineSummary summary;
  const auto line = split(text);
  if (!line) return summary;
  summary.words = std::string(line->command);
  if (!line->subcommand.empty()) {
    summary.words += ' ';
    summary.words += line->subcommand;
  }
  for (const auto& [key, value] : line->options.pairs) {
    if (!summary.keys.empty()) summary.keys += ' ';
    summary.keys += key;
  }
  return summary;
}

}  // namespace korvalen_core::sam::parser
