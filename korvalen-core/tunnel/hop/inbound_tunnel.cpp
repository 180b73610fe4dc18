/*
 * Formats bytes as a decimal list for checksum log lines; no comma precedes the first, and empty
 * input gives "[]".
 */
#include "korvalen-core/tunnel/hop/inbound_tunnel.hpp"

#include <fmt/format.h>

namespace korvalen_core::tunnel::hop::detail {

std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{}", i == 0 ? "" : ", ", bytes[i]);
  return out + "]";
}

}  // namespace korvalen_core::tunnel::hop::detail
