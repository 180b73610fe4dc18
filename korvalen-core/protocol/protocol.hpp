#pragma once
// The payload protocol of an I2CP or SAM payload, with its wire numbers.

#include <cstdint>
#include <optional>
#include <string>

namespace korvalen_core::protocol {

enum class Protocol : std::uint8_t {
  Streaming = 6,   // streaming protocol packets
  Datagram = 17,   // repliable datagrams
  Anonymous = 18,  // raw datagrams
};

constexpr std::uint8_t to_u8(Protocol protocol) noexcept { return static_cast<std::uint8_t>(protocol); }
// Nothing, after a WARN, for any other number.
std::optional<Protocol> from_u8(std::uint8_t number);

std::string debug(Protocol protocol);

}  // namespace korvalen_core::protocol
