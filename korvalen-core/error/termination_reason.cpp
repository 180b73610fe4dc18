/*
 * Names a termination reason by using its kind as an index into a table, then adds the code for
 * the two handshake errors.
 */
#include "korvalen-core/error/termination_reason.hpp"

#include <array>

namespace korvalen_core::error {

namespace {

// Must follow the order of TerminationReason::Kind, since the enumerator's number is the index:
// IdleTimeout is 2 and finds the third entry.
constexpr std::array<const char*, 23> kNames = {
    "Unspecified",
    "TerminationReceived",
    "IdleTimeout",
    "IoError",
    "RouterShutdown",
    "AeadFailure",
    "IncompatibleOptions",
    "IncompatibleSignatureKind",
    "ClockSkew",
    "PaddinViolation",
    "PayloadFormatError",
    "AeadFramingError",
    "Ntcp2HandshakeError",
    "Ssu2HandshakeError",
    "IntraFrameReadTimeout",
    "InvalidRouterInfo",
    "Banned",
    "Timeout",
    "BadToken",
    "ConnectionLimits",
    "IncompatibleVersion",
    "WrongNetId",
    "ReplacedByNewSession",
};

}  // namespace

std::string TerminationReason::debug() const {
  const auto index = static_cast<std::size_t>(kind_);
  // A kind cast from a number of 23 or more is outside the table and reads as "Unspecified".
  std::string name = index < kNames.size() ? kNames[index] : "Unspecified";
  if (kind_ == Kind::Ntcp2HandshakeError || kind_ == Kind::Ssu2HandshakeError) {
    name.append("(").append(std::to_string(code_)).append(")");
  }
  return name;
}

}  // namespace korvalen_core::error
