#pragma once
// A short fingerprint of the bytes a traced packet carries (64-bit FNV-1a), so that two traces
// differ when any byte on the simulated wire differs, not only its length.

#include <cstdint>
#include <span>

namespace korvalen_runtime::sim {

inline std::uint64_t payload_digest(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace korvalen_runtime::sim
