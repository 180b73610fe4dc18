#pragma once
// The header of a datagram a SAM client sends to the bridge's UDP port: four bytes that are not
// examined (conventionally "3.0 " or "3.1 "), the session id, one space, the remote destination
// in I2P base64, one newline, then the payload. No options are read: anything between the
// destination and the newline makes the datagram malformed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvalen-core/primitives/destination.hpp"

namespace korvalen_core::sam::parser {

struct ClientDatagram {
  std::string session_id;  // may be empty
  primitives::Destination destination;
  // The bytes after the newline, a view into the parsed input (may be empty).
  std::span<const std::uint8_t> payload;
};

// The destinations of the last few client datagrams by their text: a client usually sends many
// datagrams to one remote, and decoding, hashing and checking its key each time would cost far
// more than the rest of the datagram's way. The server keeps one; entries are replaced in turn.
class DestinationCache {
 public:
  static constexpr std::size_t kEntries = 8;

  const primitives::Destination* find(std::string_view text) const noexcept;
  void insert(std::string_view text, const primitives::Destination& destination);

 private:
  struct Entry {
    std::string text;
    primitives::Destination destination;
  };
  std::array<std::optional<Entry>, kEntries> entries_;
  std::size_t next_ = 0;
};

// Nothing when the datagram is shorter than 4 bytes, lacks the space or the newline, has a
// session id that is not UTF-8, or a destination text that is not I2P base64 of a destination.
// Bytes decoded after the destination are ignored. Never logs for a short destination text.
// With a cache, a destination text met recently is not decoded again.
std::optional<ClientDatagram> parse_datagram(std::span<const std::uint8_t> datagram,
                                             DestinationCache* cache = nullptr);

}  // namespace korvalen_core::sam::parser
