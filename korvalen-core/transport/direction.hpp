/*
 * Tells the two directions of a connection apart and gives each a name that to_string returns and
 * fmt prints.
 */
#pragma once
// Who opened a connection: the remote router (Inbound) or we (Outbound).

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace korvalen_core::transport {

enum class Direction : std::uint8_t { Inbound, Outbound };

constexpr std::string_view to_string(Direction direction) noexcept {
  return direction == Direction::Inbound ? "Inbound" : "Outbound";
}

}  // namespace korvalen_core::transport

// Inherits parsing from the string_view formatter, so width and alignment specifications apply to
// the direction's name as well.
template <>
struct fmt::formatter<korvalen_core::transport::Direction> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(korvalen_core::transport::Direction d, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(korvalen_core::transport::to_string(d), ctx);
  }
};
