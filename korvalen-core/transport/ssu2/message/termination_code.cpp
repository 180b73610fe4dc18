/*
 * Translates termination reasons to and from their one-byte wire codes with two hand-written
 * switches that mirror each other. A code added to one must be added to the other, or a reason
 * will not survive the round trip. Neither direction fails: what has no match becomes Unspecified
 * when read and 0 when written.
 */
#include "korvalen-core/transport/ssu2/message/termination_code.hpp"

namespace korvalen_core::transport::ssu2 {

using error::TerminationReason;
using Kind = TerminationReason::Kind;

TerminationReason termination_reason_from_wire(std::uint8_t code) noexcept {
  switch (code) {
    case 1: return Kind::TerminationReceived;
    case 2: return Kind::IdleTimeout;
    case 3: return Kind::RouterShutdown;
    case 4: return Kind::AeadFailure;
    case 5: return Kind::IncompatibleOptions;
    case 6: return Kind::IncompatibleSignatureKind;
    case 7: return Kind::ClockSkew;
    case 8: return Kind::PaddinViolation;
    case 9: return Kind::AeadFramingError;
    case 10: return Kind::PayloadFormatError;
    case 11:
    case 12:
    // Three codes share one kind and keep their difference in the reason's own code: 12 becomes
    // handshake error 2, which is written back as 12.
    case 13: return TerminationReason::ssu2_handshake_error(static_cast<std::uint8_t>(code - 10));
    case 14: return Kind::IntraFrameReadTimeout;
    case 15:
    // Both codes give the same kind, so the distinction is lost here: a received 16 would be sent
    // on as 15.
    case 16: return Kind::InvalidRouterInfo;
    case 17: return Kind::Banned;
    case 18: return Kind::BadToken;
    case 19: return Kind::ConnectionLimits;
    case 20: return Kind::IncompatibleVersion;
    case 21: return Kind::WrongNetId;
    case 22: return Kind::ReplacedByNewSession;
    default: return Kind::Unspecified;
  }
}

std::uint8_t termination_wire_code(const TerminationReason& reason) noexcept {
  switch (reason.kind()) {
    case Kind::TerminationReceived: return 1;
    case Kind::IdleTimeout: return 2;
    case Kind::RouterShutdown: return 3;
    case Kind::AeadFailure: return 4;
    case Kind::IncompatibleOptions: return 5;
    case Kind::IncompatibleSignatureKind: return 6;
    case Kind::ClockSkew: return 7;
    case Kind::PaddinViolation: return 8;
    case Kind::AeadFramingError: return 9;
    case Kind::PayloadFormatError: return 10;
    case Kind::Ssu2HandshakeError:
      // The range check keeps other codes from landing on a neighbour's number: an error code of 4
      // would give 14, which reads back as IntraFrameReadTimeout.
      return reason.code() >= 1 && reason.code() <= 3 ? static_cast<std::uint8_t>(10 + reason.code()) : 0;
    case Kind::IntraFrameReadTimeout: return 14;
    case Kind::InvalidRouterInfo: return 15;
    case Kind::Banned: return 17;
    case Kind::BadToken: return 18;
    case Kind::ConnectionLimits: return 19;
    case Kind::IncompatibleVersion: return 20;
    case Kind::WrongNetId: return 21;
    case Kind::ReplacedByNewSession: return 22;
    default: return 0;
  }
}

}  // namespace korvalen_core::transport::ssu2
