/*
 * Implements arithmetic modulo p = 2^255 - 19 on five 51-bit limbs. Sums, differences and products
 * end in one shared carry pass, which keeps limbs small but leaves the value only loosely reduced,
 * so a number can have more than one limb form. Serialising picks the unique form, and the zero,
 * equality and parity tests therefore go through it. Inversion, the square test and square roots
 * are fixed power chains built on a common prefix, and the resulting masks drive selection.
 */
#include "korvalen-core/crypto/field25519.hpp"

namespace korvalen_core::crypto::field25519 {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

// sqrt(-1) = 2^((p-1)/4)
constexpr Fe kSqrtM1 = {{0x00061b274a0ea0b0ULL, 0x0000d5a5fc8f189dULL, 0x0007ef5e9cbd0c60ULL,
                         0x00078595a6804c9eULL, 0x0002b8324804fc1dULL}};

// Each carry must be added to the next limb before that limb is split. For factors with limbs
// below 2^54, t0 is at most 77 * 2^108, so t0 >> 51 still fits the 64-bit cast. On return limb 1
// may exceed 2^51 by up to 2^13; the others are below 2^51.
inline Fe carry(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) noexcept {
  Fe r;
  t1 += static_cast<std::uint64_t>(t0 >> 51);
  r.limb[0] = static_cast<std::uint64_t>(t0) & kMask51;
  t2 += static_cast<std::uint64_t>(t1 >> 51);
  r.limb[1] = static_cast<std::uint64_t>(t1) & kMask51;
  t3 += static_cast<std::uint64_t>(t2 >> 51);
  r.limb[2] = static_cast<std::uint64_t>(t2) & kMask51;
  t4 += static_cast<std::uint64_t>(t3 >> 51);
  r.limb[3] = static_cast<std::uint64_t>(t3) & kMask51;
  const std::uint64_t c = static_cast<std::uint64_t>(t4 >> 51);
  r.limb[4] = static_cast<std::uint64_t>(t4) & kMask51;
  // The carry out of the top limb has weight 2^255, which equals 19 modulo p, so it re-enters at
  // the bottom times 19.
  r.limb[0] += c * 19;
  r.limb[1] += r.limb[0] >> 51;
  r.limb[0] &= kMask51;
  return r;
}

inline Fe weak_reduce(const Fe& a) noexcept {
  return carry(a.limb[0], a.limb[1], a.limb[2], a.limb[3], a.limb[4]);
}

// Raises a to the power 2^n, which shifts an exponent left by n bits.
Fe square_n(Fe a, int n) noexcept {
  for (int i = 0; i < n; ++i) a = square(a);
  return a;
}

// Shared prefix of the inversion and (p-5)/8 chains: returns z^(2^250 - 1), and z^11 in `z11`.
Fe pow_2_250_1(const Fe& z, Fe& z11) noexcept {
  const Fe z2 = square(z);
  const Fe z9 = mul(square_n(z2, 2), z);
  z11 = mul(z9, z2);
  // z_n_0 stands for z^(2^n - 1). Here 22 + 9 = 31 = 2^5 - 1; the next step gives 31 * 32 + 31 =
  // 1023 = 2^10 - 1, and so on by shifting and filling in the low ones.
  const Fe z_5_0 = mul(square(z11), z9);
  const Fe z_10_0 = mul(square_n(z_5_0, 5), z_5_0);
  const Fe z_20_0 = mul(square_n(z_10_0, 10), z_10_0);
  const Fe z_40_0 = mul(square_n(z_20_0, 20), z_20_0);
  const Fe z_50_0 = mul(square_n(z_40_0, 10), z_10_0);
  const Fe z_100_0 = mul(square_n(z_50_0, 50), z_50_0);
  const Fe z_200_0 = mul(square_n(z_100_0, 100), z_100_0);
  return mul(square_n(z_200_0, 50), z_50_0);
}

}  // namespace

Fe zero() noexcept { return Fe{{0, 0, 0, 0, 0}}; }
Fe one() noexcept { return Fe{{1, 0, 0, 0, 0}}; }

Fe from_u64(std::uint64_t v) noexcept { return Fe{{v & kMask51, v >> 51, 0, 0, 0}}; }

Fe from_bytes(std::span<const std::uint8_t, 32> s) noexcept {
  auto load = [&](int offset) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | s[offset + i];
    return v;
  };
  auto load_tail = [&] {  // bytes 24..31
    return load(24);
  };
  const std::uint64_t w0 = load(0), w1 = load(8), w2 = load(16), w3 = load_tail();
  Fe r;
  // Limb k starts at bit 51k, so limb 1 takes the top 13 bits of w0 and the low 38 of w1. Limb 4
  // starts at bit 204, bit 12 of w3, and its mask drops bit 255.
  r.limb[0] = w0 & kMask51;
  r.limb[1] = ((w0 >> 51) | (w1 << 13)) & kMask51;
  r.limb[2] = ((w1 >> 38) | (w2 << 26)) & kMask51;
  r.limb[3] = ((w2 >> 25) | (w3 << 39)) & kMask51;
  r.limb[4] = (w3 >> 12) & kMask51;
  return r;
}

void to_bytes(std::span<std::uint8_t, 32> out, const Fe& a) noexcept {
  Fe t = weak_reduce(weak_reduce(a));
  // Now t < 2^255 + small; subtract p if t >= p, by computing t + 19 and looking at bit 255.
  std::uint64_t q = (t.limb[0] + 19) >> 51;
  q = (t.limb[1] + q) >> 51;
  q = (t.limb[2] + q) >> 51;
  q = (t.limb[3] + q) >> 51;
  q = (t.limb[4] + q) >> 51;
  // Adding 19 and dropping bit 255 is the same as subtracting p. For t = p the sum is 2^255, so q
  // is 1 and every limb ends as zero; the final mask on limb 4 does the dropping.
  t.limb[0] += 19 * q;
  t.limb[1] += t.limb[0] >> 51;
  t.limb[0] &= kMask51;
  t.limb[2] += t.limb[1] >> 51;
  t.limb[1] &= kMask51;
  t.limb[3] += t.limb[2] >> 51;
  t.limb[2] &= kMask51;
  t.limb[4] += t.limb[3] >> 51;
  t.limb[3] &= kMask51;
  t.limb[4] &= kMask51;
  const std::uint64_t w[4] = {
      t.limb[0] | (t.limb[1] << 51),
      (t.limb[1] >> 13) | (t.limb[2] << 38),
      (t.limb[2] >> 26) | (t.limb[3] << 25),
      (t.limb[3] >> 39) | (t.limb[4] << 12),
  };
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
  }
}

Fe add(const Fe& a, const Fe& b) noexcept {
  Fe r;
  for (int i = 0; i < 5; ++i) r.limb[i] = a.limb[i] + b.limb[i];
  return weak_reduce(r);
}

Fe sub(const Fe& a, const Fe& b) noexcept {
  // Add 4p limb-wise first so that no limb goes negative.
  Fe r;
  // The constants are 4 * (2^51 - 19) and 4 * (2^51 - 1). A limb of b larger than its constant
  // could wrap around; limbs coming out of the carry pass are barely above 2^51 at most.
  r.limb[0] = a.limb[0] + 0x1fffffffffffb4ULL - b.limb[0];
  r.limb[1] = a.limb[1] + 0x1ffffffffffffcULL - b.limb[1];
  r.limb[2] = a.limb[2] + 0x1ffffffffffffcULL - b.limb[2];
  r.limb[3] = a.limb[3] + 0x1ffffffffffffcULL - b.limb[3];
  r.limb[4] = a.limb[4] + 0x1ffffffffffffcULL - b.limb[4];
  return weak_reduce(r);
}

Fe neg(const Fe& a) noexcept { return sub(zero(), a); }

Fe mul(const Fe& a, const Fe& b) noexcept {
  const std::uint64_t a0 = a.limb[0], a1 = a.limb[1], a2 = a.limb[2], a3 = a.limb[3], a4 = a.limb[4];
  const std::uint64_t b0 = b.limb[0], b1 = b.limb[1], b2 = b.limb[2], b3 = b.limb[3], b4 = b.limb[4];
  // A product of limbs i and j with i + j >= 5 has weight 2^255 or more and wraps to column i + j
  // - 5 times 19: a1 * b4 lands in t0 as 19 * a1 * b4.
  const std::uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
  const u128 t0 = (u128)a0 * b0 + (u128)a1 * b4_19 + (u128)a2 * b3_19 + (u128)a3 * b2_19 + (u128)a4 * b1_19;
  const u128 t1 = (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * b4_19 + (u128)a3 * b3_19 + (u128)a4 * b2_19;
  const u128 t2 = (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * b4_19 + (u128)a4 * b3_19;
  const u128 t3 = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * b4_19;
  const u128 t4 = (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
  return carry(t0, t1, t2, t3, t4);
}

Fe square(const Fe& a) noexcept {
  const std::uint64_t a0 = a.limb[0], a1 = a.limb[1], a2 = a.limb[2], a3 = a.limb[3], a4 = a.limb[4];
  // Cross products occur twice, so doubling one factor needs 15 multiplications where mul needs
  // 25.
  const std::uint64_t d0 = a0 * 2, d1 = a1 * 2, d2 = a2 * 2, d3 = a3 * 2;
  const std::uint64_t a3_19 = a3 * 19, a4_19 = a4 * 19;
  const u128 t0 = (u128)a0 * a0 + (u128)d1 * a4_19 + (u128)d2 * a3_19;
  const u128 t1 = (u128)d0 * a1 + (u128)d2 * a4_19 + (u128)a3 * a3_19;
  const u128 t2 = (u128)d0 * a2 + (u128)a1 * a1 + (u128)d3 * a4_19;
  const u128 t3 = (u128)d0 * a3 + (u128)d1 * a2 + (u128)a4 * a4_19;
  const u128 t4 = (u128)d0 * a4 + (u128)d1 * a3 + (u128)a2 * a2;
  return carry(t0, t1, t2, t3, t4);
}

Fe mul_small(const Fe& a, std::uint32_t k) noexcept {
  return carry((u128)a.limb[0] * k, (u128)a.limb[1] * k, (u128)a.limb[2] * k, (u128)a.limb[3] * k,
               (u128)a.limb[4] * k);
}

Fe invert(const Fe& a) noexcept {
  Fe z11;
  const Fe t = pow_2_250_1(a, z11);
  return mul(square_n(t, 5), z11);  // 2^255 - 32 + 11 = p - 2
}

Fe pow_p58(const Fe& a) noexcept {
  Fe z11;
  const Fe t = pow_2_250_1(a, z11);
  return mul(square_n(t, 2), a);  // 2^252 - 4 + 1 = (p - 5) / 8
}

std::uint64_t is_zero(const Fe& a) noexcept {
  std::uint8_t bytes[32];
  to_bytes(bytes, a);
  std::uint64_t acc = 0;
  for (std::uint8_t b : bytes) acc |= b;
  // For nonzero acc, acc or its negation has the top bit set, giving 1 - 1 = 0; for zero the
  // result is 0 - 1, all ones.
  return ((acc | (0 - acc)) >> 63) - 1;  // all ones iff acc == 0
}

std::uint64_t equal(const Fe& a, const Fe& b) noexcept { return is_zero(sub(a, b)); }

// The stored low limb can't be used directly: p is odd, so zero held as p would look odd.
std::uint64_t is_odd(const Fe& a) noexcept {
  std::uint8_t bytes[32];
  to_bytes(bytes, a);
  return 0 - static_cast<std::uint64_t>(bytes[0] & 1);
}

std::uint64_t is_square(const Fe& a) noexcept {
  // a^((p-1)/2) = (a^((p-5)/8))^4 * a^2
  const Fe chi = mul(square_n(pow_p58(a), 2), square(a));
  return ~equal(chi, neg(one()));
}

Fe select(const Fe& a, const Fe& b, std::uint64_t mask) noexcept {
  Fe r;
  // The mask must be all ones or all zeros; anything else mixes bits of both values.
  for (int i = 0; i < 5; ++i) r.limb[i] = a.limb[i] ^ (mask & (a.limb[i] ^ b.limb[i]));
  return r;
}

void conditional_swap(Fe& a, Fe& b, std::uint64_t mask) noexcept {
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t x = mask & (a.limb[i] ^ b.limb[i]);
    a.limb[i] ^= x;
    b.limb[i] ^= x;
  }
}

std::uint64_t sqrt_ratio(const Fe& u, const Fe& v, Fe& root) noexcept {
  // r = u v^3 (u v^7)^((p-5)/8); then v r^2 is u, -u, or +-sqrt(-1) u.
  const Fe v3 = mul(square(v), v);
  const Fe v7 = mul(square(v3), v);
  Fe r = mul(mul(u, v3), pow_p58(mul(u, v7)));
  // With x = u v^7 this equals u * x^((p-1)/4), and that power is a fourth root of unity unless x
  // is zero, hence the four cases.
  const Fe check = mul(v, square(r));
  const std::uint64_t direct = equal(check, u);
  const std::uint64_t flipped = equal(check, neg(u));
  // When check is -u, multiplying r by sqrt(-1) negates r^2 and makes v r^2 equal u. For u = 0
  // both masks are set and r stays as it is.
  r = select(r, mul(r, kSqrtM1), flipped & ~direct);
  root = r;
  return direct | flipped;
}

}  // namespace korvalen_core::crypto::field25519
