/*
 * Builds the two texts of an SSU2 error by visiting its active alternative. Most alternatives have
 * a fixed text; a channel failure and a session termination add the text of the value they carry.
 * The visitors have no catch-all lambda, so a new alternative does not compile until both
 * functions handle it.
 */
#include "korvalen-core/error/ssu2_error.hpp"

#include "korvalen-core/error/overloaded.hpp"

namespace korvalen_core::error {

// The call for Channel is written error::to_string because, inside this member function, a plain
// to_string would find the member and hide the namespace overloads. A full channel thus reads
// "channel full", with no mention of the wrapping.
std::string Ssu2Error::to_string() const {
  return std::visit(Overloaded{
                        [](const Chacha&) { return std::string("encryption/decryption error"); },
                        [](const Channel& v) { return error::to_string(v.error); },
                        [](const InvalidVersion&) { return std::string("invalid protocol version"); },
                        [](const Malformed&) { return std::string("malformed packet"); },
                        [](const NotEnoughBytes&) { return std::string("packet is too short"); },
                        [](const SessionTerminated& v) { return "session forcibly terminated: " + v.reason.debug(); },
                        [](const UnexpectedMessage&) { return std::string("unexpected message"); },
                        [](const TokenMismatch&) { return std::string("token mismatch"); },
                        [](const NetworkMismatch&) { return std::string("network mismatch"); },
                    },
                    value_);
}

// Nests the diagnostic form of the payload in parentheses: ChannelError::Full gives Channel(Full),
// and an NTCP2 handshake error with code 3 gives SessionTerminated(Ntcp2HandshakeError(3)).
std::string Ssu2Error::debug() const {
  return std::visit(Overloaded{
                        [](const Chacha&) { return std::string("Chacha"); },
                        [](const Channel& v) { return "Channel(" + error::debug(v.error) + ")"; },
                        [](const InvalidVersion&) { return std::string("InvalidVersion"); },
                        [](const Malformed&) { return std::string("Malformed"); },
                        [](const NotEnoughBytes&) { return std::string("NotEnoughBytes"); },
                        [](const SessionTerminated& v) { return "SessionTerminated(" + v.reason.debug() + ")"; },
                        [](const UnexpectedMessage&) { return std::string("UnexpectedMessage"); },
                        [](const TokenMismatch&) { return std::string("TokenMismatch"); },
                        [](const NetworkMismatch&) { return std::string("NetworkMismatch"); },
                    },
                    value_);
}

}  // namespace korvalen_core::error
