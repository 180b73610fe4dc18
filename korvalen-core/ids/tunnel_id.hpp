/*
 * Gives a 32-bit number a type of its own, with explicit conversions in both directions so that it
 * does not mix with plain integers by accident. Ordering, hashing and formatting all go by the
 * wrapped number.
 */
#pragma once
// Identifier of a tunnel: a distinct 32-bit integer type, 4 bytes big-endian on the wire.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace korvalen_core::ids {

class TunnelId {
 public:
  constexpr TunnelId() noexcept = default;
  constexpr explicit TunnelId(std::uint32_t value) noexcept : value_(value) {}

  constexpr std::uint32_t value() const noexcept { return value_; }
  constexpr explicit operator std::uint32_t() const noexcept { return value_; }

  // The defaulted three-way comparison also brings in operator==, so ids work as keys of both
  // ordered and hashed containers.
  constexpr auto operator<=>(const TunnelId&) const noexcept = default;

  std::string to_string() const { return std::to_string(value_); }
  std::string debug() const { return "TunnelId(" + std::to_string(value_) + ")"; }

 private:
  std::uint32_t value_ = 0;
};

inline std::string to_string(TunnelId id) { return id.to_string(); }
inline std::string debug(TunnelId id) { return id.debug(); }

}  // namespace korvalen_core::ids

template <>
struct std::hash<korvalen_core::ids::TunnelId> {
  std::size_t operator()(korvalen_core::ids::TunnelId id) const noexcept {
    return std::hash<std::uint32_t>{}(id.value());
  }
};

template <>
struct fmt::formatter<korvalen_core::ids::TunnelId> : fmt::formatter<std::uint32_t> {
  // Delegating to the integer formatter keeps its format specs usable: id 255 with {:08x} prints
  // 000000ff.
  template <class Context>
  auto format(korvalen_core::ids::TunnelId id, Context& ctx) const {
    return fmt::formatter<std::uint32_t>::format(id.value(), ctx);
  }
};
