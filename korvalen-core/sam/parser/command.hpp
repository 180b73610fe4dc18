#pragma once
// One SAMv3 control command, as `SamCommand::parse` reads it from a line, and its parts.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/destination_id.hpp"

namespace korvalen_core::sam::parser {

class SamLogLimiter;

struct SamVersion {
  enum Value : std::uint8_t { V31, V32, V33 };
  Value value;

  constexpr SamVersion(Value v) noexcept : value(v) {}  // NOLINT: a version is its value

  // Exactly "3.1", "3.2" or "3.3".
  static std::optional<SamVersion> parse(std::string_view text) noexcept;
  // "3.1" ...
  std::string_view to_string() const noexcept;
  // "V31" ...
  std::string_view debug() const noexcept;

  friend constexpr bool operator==(SamVersion a, SamVersion b) noexcept { return a.value == b.value; }
};

enum class SessionKind : std::uint8_t { Stream, Datagram, Anonymous };

// "Stream", "Datagram", "Anonymous".
std::string_view debug(SessionKind kind) noexcept;

// Option keys and values as the client wrote them; keys are compared byte for byte.
using Options = std::map<std::string, std::string, std::less<>>;

// The target of STREAM CONNECT.
struct HostKind {
  // A `.b32.i2p` name, decoded into the remote destination's id.
  struct B32Host {
    primitives::DestinationId destination;
  };
  // A whole destination given in I2P base64.
  struct Destination {
    primitives::Destination destination;
  };
  // A `.i2p` host name for the address book.
  struct Host {
    std::string host;
  };
  std::variant<B32Host, Destination, Host> value;

  std::string debug() const;
};

// The keys of a new session. Its debug form shows no key material.
struct DestinationContext {
  primitives::Destination destination;
  std::unique_ptr<crypto::StaticPrivateKey> private_key;
  std::unique_ptr<crypto::SigningPrivateKey> signing_key;

  std::string_view debug() const noexcept { return "DestinationContext"; }
};

// What shapes the parser's side effects: where fresh keys come from (router code passes its
// runtime's `R::fill_random`; none means the operating system's source) and which limiter its
// log lines go through (none lets every line out).
struct ParseEnv {
  crypto::RandomFill fill = nullptr;
  SamLogLimiter* log = nullptr;
};

struct SamCommand {
  struct Hello {
    std::optional<SamVersion> min;
    std::optional<SamVersion> max;
  };
  struct CreateSession {
    std::string session_id;
    SessionKind session_kind;
    DestinationContext destination;
    Options options;
  };
  struct Connect {
    std::string session_id;
    HostKind host;
    Options options;
  };
  struct Accept {
    std::string session_id;
    Options options;
  };
  struct Forward {
    std::string session_id;
    std::uint16_t port;
    Options options;
  };
  struct NamingLookup {
    std::string name;
  };
  // An Ed25519 destination (signature type 7) is to be generated.
  struct GenerateDestination {};
  // DEST GENERATE asked for a signature type we cannot make; the caller answers with
  // "DEST REPLY RESULT=I2P_ERROR MESSAGE=\"unsupported signature type\"\n" and goes on.
  struct UnsupportedSignatureType {
    std::string signature_type;
  };
  // Never produced by the parser: a placeholder value.
  struct Dummy {};

  using Variant = std::variant<Hello, CreateSession, Connect, Accept, Forward, NamingLookup, GenerateDestination,
                               UnsupportedSignatureType, Dummy>;
  Variant value;

  // The text before the newline, without it. Nothing when the line is no command.
  static std::optional<SamCommand> parse(std::string_view line, ParseEnv env = {});

  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get() noexcept {
    return std::get_if<T>(&value);
  }

  // "SamCommand::Hello(None, Some(V32))", "SamCommand::CreateSession(<id>)" ...
  std::string to_string() const;
  // The variant name with its named fields.
  std::string debug() const;
};

// What of a refused line may be logged: its command and subcommand words (known words only)
// and its option keys, never a value.
struct LineSummary {
  std::string words;
  std::string keys;
};
LineSummary summarize(std::string_view line);

}  // namespace korvalen_core::sam::parser
