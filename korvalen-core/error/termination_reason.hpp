#pragma once
// Why a transport session ended. The wire codes of each reason belong to the transports.

#include <cstdint>
#include <string>

#include "korvalen-core/error/display.hpp"

namespace korvalen_core::error {

class TerminationReason {
 public:
  enum class Kind : std::uint8_t {
    Unspecified,
    TerminationReceived,
    IdleTimeout,
    IoError,
    RouterShutdown,
    AeadFailure,
    IncompatibleOptions,
    IncompatibleSignatureKind,
    ClockSkew,
    PaddinViolation,
    PayloadFormatError,
    AeadFramingError,
    Ntcp2HandshakeError,
    Ssu2HandshakeError,
    IntraFrameReadTimeout,
    InvalidRouterInfo,
    Banned,
    Timeout,
    BadToken,
    ConnectionLimits,
    IncompatibleVersion,
    WrongNetId,
    ReplacedByNewSession,
  };

  // Any reason but the two handshake errors, which carry a code.
  constexpr TerminationReason(Kind kind) noexcept : kind_(kind) {}
  static constexpr TerminationReason ntcp2_handshake_error(std::uint8_t code) noexcept {
    return TerminationReason(Kind::Ntcp2HandshakeError, code);
  }
  static constexpr TerminationReason ssu2_handshake_error(std::uint8_t code) noexcept {
    return TerminationReason(Kind::Ssu2HandshakeError, code);
  }

  constexpr Kind kind() const noexcept { return kind_; }
  // The handshake error code; 0 for the other reasons.
  constexpr std::uint8_t code() const noexcept { return code_; }

  // The variant name, and for the handshake errors the code in parentheses.
  std::string debug() const;
  std::string to_string() const { return debug(); }
  constexpr bool operator==(const TerminationReason&) const noexcept = default;

 private:
  constexpr TerminationReason(Kind kind, std::uint8_t code) noexcept : kind_(kind), code_(code) {}

  Kind kind_;
  std::uint8_t code_ = 0;
};

inline std::string to_string(const TerminationReason& r) { return r.to_string(); }
inline std::string debug(const TerminationReason& r) { return r.debug(); }

}  // namespace korvalen_core::error

KORVALEN_FORMAT_AS_DISPLAY(korvalen_core::error::TerminationReason);
