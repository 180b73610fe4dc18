#pragma once
// The header of a datagram a SAM client sends to the bridge's UDP port: four bytes that are not
// examined (conventionally "3.0 " or "3.1 "), the session id, one space, the remote destination
// in I2P base64, one newline, then the payload. No options are read: anything between the
// destination and the newline makes the datagram malformed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "korvalen-core/primitives/destination.hpp"

namespace korvalen_core::sam::parser {

struct ClientDatagram {
  std::string session_id;  // may be empty
  primitives::Destination destination;
  // The bytes after the newline, a view into the parsed input (may be empty).
  std::span<const std::uint8_t> payload;
};

// Nothing when the datagram is shorter than 4 bytes, lacks the space or the newline, has a
// session id that is not UTF-8, or a destination text that is not I2P base64 of a destination.
// Bytes decoded after the destination are ignored. Never logs for a short destination text.
std::optional<ClientDatagram> parse_datagram(std::span<const std::uint8_t> datagram);

}  // namespace korvalen_core::sam::parser
