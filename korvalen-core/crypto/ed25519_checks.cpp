#include "korvalen-core/crypto/ed25519_checks.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/bn.h>

namespace korvalen_core::crypto::ed25519 {

namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// y coordinates (little endian) of the eight points of order dividing 8: the identity (y = 1),
// the point of order 2 (y = p - 1), the two of order 4 (y = 0) and the four of order 8.
constexpr std::array<Bytes32, 5> kSmallOrderY = {{
    {0x00},
    {0x01},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

// L = 2^252 + 27742317777372353535851937790883648493, little endian.
constexpr Bytes32 kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// p = 2^255 - 19, little endian.
constexpr Bytes32 kFieldPrime = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// a < b for little-endian numbers of equal length.
bool less_le(const std::uint8_t* a, const std::uint8_t* b) {
  for (std::size_t i = 32; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The curve constant d = -121665 / 121666 mod p, big endian.
constexpr std::array<std::uint8_t, 32> kCurveD = {
    0x52, 0x03, 0x6c, 0xee, 0x2b, 0x6f, 0xfe, 0x73, 0x8c, 0xc7, 0x40, 0x79, 0x77, 0x79, 0xe8, 0x98,
    0x00, 0x70, 0x0a, 0x4d, 0x41, 0x41, 0xd8, 0xab, 0x75, 0xeb, 0x4d, 0xca, 0x13, 0x59, 0x78, 0xa3};

}  // namespace

bool is_canonical_scalar(Encoding scalar) { return less_le(scalar.data(), kGroupOrder.data()); }

bool is_small_order(Encoding point) {
  Bytes32 y;
  std::copy(point.begin(), point.end(), y.begin());
  y[31] &= 0x7f;
  return std::find(kSmallOrderY.begin(), kSmallOrderY.end(), y) != kSmallOrderY.end();
}

bool is_canonical_point(Encoding point) {
  Bytes32 y_le;
  std::copy(point.begin(), point.end(), y_le.begin());
  const bool x_negative = (y_le[31] & 0x80) != 0;
  y_le[31] &= 0x7f;
  if (!less_le(y_le.data(), kFieldPrime.data())) return false;

  // x^2 = (y^2 - 1) / (d y^2 + 1); x exists exactly when u = y^2 - 1 is zero or u * v is a
  // quadratic residue (v = d y^2 + 1 is never zero since d is not a square).
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_lebin2bn(kFieldPrime.data(), 32, nullptr));
  Bn y(BN_lebin2bn(y_le.data(), 32, nullptr));
  Bn d(BN_bin2bn(kCurveD.data(), 32, nullptr));
  Bn y2(BN_new()), u(BN_new()), v(BN_new()), uv(BN_new()), exponent(BN_new()), legendre(BN_new());
  if (!ctx || !p || !y || !d || !y2 || !u || !v || !uv || !exponent || !legendre) return false;

  if (!BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get())) return false;
  if (BN_is_zero(u.get())) return !x_negative;  // x = 0 has no negative encoding
  if (!BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(uv.get(), u.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_sub(exponent.get(), p.get(), BN_value_one())) return false;
  if (!BN_rshift1(exponent.get(), exponent.get())) return false;
  if (!BN_mod_exp(legendre.get(), uv.get(), exponent.get(), p.get(), ctx.get())) return false;
  return BN_is_one(legendre.get());
}

}  // namespace korvalen_core::crypto::ed25519
