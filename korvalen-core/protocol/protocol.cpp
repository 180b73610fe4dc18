/*
 * Turns a protocol number from the wire into one of the three known values, or nothing, and gives
 * each value a name for text output.
 */
#include "korvalen-core/protocol/protocol.hpp"

#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::protocol {

std::optional<Protocol> from_u8(std::uint8_t number) {
  switch (number) {
    case 6: return Protocol::Streaming;
    case 17: return Protocol::Datagram;
    case 18: return Protocol::Anonymous;
    default:
      KLOG_WARN_LIMITED("korvalen_core::protocol", "unknown i2cp protocol", KV("protocol", number));
      return std::nullopt;
  }
}

std::string debug(Protocol protocol) {
  switch (protocol) {
    case Protocol::Streaming: return "Streaming";
    case Protocol::Datagram: return "Datagram";
    case Protocol::Anonymous: return "Anonymous";
  }
  // Reached only by a value cast from another number, such as static_cast<Protocol>(7).
  return "Unknown";
}

}  // namespace korvalen_core::protocol
