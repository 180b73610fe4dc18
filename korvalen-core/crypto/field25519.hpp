#pragma once
// Arithmetic in GF(2^255 - 19), radix 2^51, constant time: no branch or memory index depends on
// a value. Used by the Elligator2 maps and their Montgomery ladder.

#include <cstdint>
#include <span>

namespace korvalen_core::crypto::field25519 {

// value = sum limb[i] * 2^(51 i); limbs stay below 2^54 between operations.
struct Fe {
  std::uint64_t limb[5];
};

Fe zero() noexcept;
Fe one() noexcept;
Fe from_u64(std::uint64_t v) noexcept;
// Little-endian, bit 255 ignored; values at or above p are reduced.
Fe from_bytes(std::span<const std::uint8_t, 32> bytes) noexcept;
// Canonical little-endian form.
void to_bytes(std::span<std::uint8_t, 32> out, const Fe& a) noexcept;

Fe add(const Fe& a, const Fe& b) noexcept;
Fe sub(const Fe& a, const Fe& b) noexcept;
Fe neg(const Fe& a) noexcept;
Fe mul(const Fe& a, const Fe& b) noexcept;
Fe square(const Fe& a) noexcept;
Fe mul_small(const Fe& a, std::uint32_t k) noexcept;
Fe invert(const Fe& a) noexcept;  // a^(p-2); zero maps to zero
Fe pow_p58(const Fe& a) noexcept; // a^((p-5)/8)

// All-ones when true, zero otherwise, so results feed select() without a branch.
std::uint64_t is_zero(const Fe& a) noexcept;
std::uint64_t equal(const Fe& a, const Fe& b) noexcept;
// Low bit of the canonical form.
std::uint64_t is_odd(const Fe& a) noexcept;
// Mask of a^((p-1)/2) != -1: zero and the squares.
std::uint64_t is_square(const Fe& a) noexcept;

// mask ? b : a
Fe select(const Fe& a, const Fe& b, std::uint64_t mask) noexcept;
void conditional_swap(Fe& a, Fe& b, std::uint64_t mask) noexcept;

// sqrt(u / v) when u / v is a square (or u is zero): returns an all-ones mask and the root.
// Otherwise the mask is zero and the value is unspecified. v = 0 with u != 0 is not a square.
std::uint64_t sqrt_ratio(const Fe& u, const Fe& v, Fe& root) noexcept;

}  // namespace korvalen_core::crypto::field25519
