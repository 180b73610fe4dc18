/*
 * Maps a code byte received from a peer to a termination reason; every byte value has a result, so
 * 0 and 18 to 255 give Unspecified instead of an error.
 */
#include "korvalen-core/transport/ntcp2/termination_code.hpp"

namespace korvalen_core::transport::ntcp2 {

error::TerminationReason termination_reason_from_code(std::uint8_t code) noexcept {
  using Kind = error::TerminationReason::Kind;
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
    // Codes 11 to 13 become handshake errors 1 to 3, the code minus 10.
    case 11: return error::TerminationReason::ntcp2_handshake_error(1);
    case 12: return error::TerminationReason::ntcp2_handshake_error(2);
    case 13: return error::TerminationReason::ntcp2_handshake_error(3);
    case 14: return Kind::IntraFrameReadTimeout;
    // Codes 15 and 16 share one reason, so the original code cannot be recovered from it.
    case 15:
    case 16: return Kind::InvalidRouterInfo;
    case 17: return Kind::Banned;
    default: return Kind::Unspecified;
  }
}

}  // namespace korvalen_core::transport::ntcp2
