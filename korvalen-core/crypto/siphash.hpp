#pragma once
// SipHash-2-4 with a 64-bit output, keyed with 16 bytes (k0 = bytes 0..8, k1 = bytes 8..16,
// both little endian). NTCP2 chains it over its 8-byte length-obfuscation IV once per frame, so
// the 8-byte input has its own straight-line path.

#include <cstdint>
#include <span>

namespace korvalen_core::crypto {

class SipHash {
 public:
  explicit SipHash(std::span<const std::uint8_t, 16> key) noexcept;
  ~SipHash();
  SipHash(const SipHash&) = default;
  SipHash& operator=(const SipHash&) = default;

  std::uint64_t hash(std::span<const std::uint8_t> data) const noexcept;
  // The hash of the 8 bytes that hold `word` in little-endian order.
  std::uint64_t hash_u64(std::uint64_t word) const noexcept;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

}  // namespace korvalen_core::crypto
