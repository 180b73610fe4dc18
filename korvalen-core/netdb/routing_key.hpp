#pragma once
// Keys and distances of the XOR metric: a search target is the daily routing key of a key
// (SHA-256 of the key bytes followed by the UTC date as "YYYYMMDD"), a router's position is its
// plain identity hash, and a distance is the XOR of two keys read as one big-endian 256-bit
// number.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "korvalen-core/primitives/router_id.hpp"

namespace korvalen_core::netdb {

using KeyBytes = std::array<std::uint8_t, 32>;

// A 32-byte search target.
struct DhtKey {
  KeyBytes bytes{};

  // From a 32-byte digest; any other length is a programming error.
  static DhtKey from_digest(std::span<const std::uint8_t> digest);
  bool operator==(const DhtKey&) const = default;
};

struct Distance {
  KeyBytes bytes{};

  static Distance between(const KeyBytes& a, const KeyBytes& b) noexcept {
    Distance d;
    for (std::size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
    return d;
  }
  bool is_zero() const noexcept;
  // The position of the highest set bit (255 for the first bit of the first byte); the
  // distance must not be zero.
  std::size_t highest_bit() const noexcept;
  bool bit(std::size_t index) const noexcept { return (bytes[31 - index / 8] >> (index % 8)) & 1; }

  friend std::strong_ordering operator<=>(const Distance& a, const Distance& b) noexcept {
    const int c = std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size());
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  friend bool operator==(const Distance& a, const Distance& b) noexcept = default;
};

// The 8 digits of the proleptic Gregorian UTC date of a time since the UNIX epoch.
std::string format_date(std::int64_t seconds_since_epoch);

// The routing key of `key` on the day of `seconds_since_epoch`.
DhtKey routing_key_at(std::span<const std::uint8_t> key, std::int64_t seconds_since_epoch);

// The routing key of `key` today, by the runtime's wall clock; computed afresh on every call.
template <class R>
DhtKey routing_key(std::span<const std::uint8_t> key) {
  return routing_key_at(key, std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count());
}

// The 32 hash bytes of a router's id.
inline KeyBytes key_bytes_of(const primitives::RouterId& id) { return id.to_bytes(); }

}  // namespace korvalen_core::netdb
