#include "korvalen-core/crypto/elligator2.hpp"

#include "korvalen-core/crypto/field25519.hpp"

namespace korvalen_core::crypto::elligator2 {

namespace fe = field25519;
using fe::Fe;

namespace {

constexpr std::uint32_t kA = 486662;
constexpr std::uint32_t kA24 = 121665;  // (A - 2) / 4

// u(B + T8): the base point plus the order-8 point with u = 3256062509...233504.
constexpr std::uint8_t kTorsionedBase[32] = {
    0xbb, 0x72, 0x31, 0x21, 0x70, 0xe8, 0x15, 0x6f, 0x7a, 0x83, 0x63, 0x13, 0xf8, 0x5b, 0xee, 0x9b,
    0x1f, 0xdc, 0xe9, 0x26, 0xba, 0x98, 0x04, 0xa2, 0x9e, 0x8d, 0x13, 0x7e, 0xc6, 0x7f, 0x25, 0x33};

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian words.
constexpr std::uint64_t kOrder[4] = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL};

constexpr int kScalarWords = 5;
constexpr int kScalarBits = 260;

Fe curve_rhs(const Fe& u) noexcept {  // u^3 + A u^2 + u
  return fe::mul(u, fe::add(fe::mul(u, fe::add(u, fe::from_u64(kA))), fe::one()));
}

Fe load(std::span<const std::uint8_t, 32> bytes) noexcept { return fe::from_bytes(bytes); }

StaticPublicKey store(const Fe& u) noexcept {
  std::array<std::uint8_t, 32> out;
  fe::to_bytes(out, u);
  return StaticPublicKey(out);
}

// The inverse map without the check that `u` is on the curve.
std::uint64_t encode_field(const Fe& u, std::uint8_t tweak, Representative& out) noexcept {
  const Fe u_plus_a = fe::add(u, fe::from_u64(kA));
  const std::uint64_t other_root = 0 - static_cast<std::uint64_t>(tweak & 1);
  // r = sqrt(-u / (2 (u + A))) or sqrt(-(u + A) / (2 u)); both square exactly when -2u(u+A) is.
  const Fe num = fe::neg(fe::select(u, u_plus_a, other_root));
  const Fe den = fe::add(fe::select(u_plus_a, u, other_root), fe::select(u_plus_a, u, other_root));
  Fe r;
  const std::uint64_t ok = fe::sqrt_ratio(num, den, r) & ~fe::is_zero(u_plus_a);
  // Of r and -r take the one below (p - 1) / 2, so that it fits in 254 bits.
  r = fe::select(r, fe::neg(r), fe::is_odd(fe::add(r, r)));
  fe::to_bytes(out, r);
  out[31] |= static_cast<std::uint8_t>(tweak & 0xc0);
  return ok;
}

// The scalar m = clamp(x) + (x & 7) * 5 * L: m = clamp(x) mod L and m = x & 7 mod 8, since
// 5 L = 1 mod 8. The product [m](B + T8) is then [clamp(x)]B + [x & 7]T8.
void torsion_scalar(std::span<const std::uint8_t, 32> secret, std::uint64_t (&m)[kScalarWords]) noexcept {
  __extension__ typedef unsigned __int128 u128;
  std::uint64_t c[4];
  for (int w = 0; w < 4; ++w) {
    c[w] = 0;
    for (int i = 7; i >= 0; --i) c[w] = (c[w] << 8) | secret[8 * w + i];
  }
  const std::uint64_t factor = static_cast<std::uint64_t>(secret[0] & 7) * 5;
  c[0] &= ~std::uint64_t{7};
  c[3] &= 0x3fffffffffffffffULL;
  c[3] |= 0x4000000000000000ULL;
  u128 acc = 0;
  for (int w = 0; w < 4; ++w) {
    acc += static_cast<u128>(kOrder[w]) * factor + c[w];
    m[w] = static_cast<std::uint64_t>(acc);
    acc >>= 64;
  }
  m[4] = static_cast<std::uint64_t>(acc);
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(c), sizeof c));
}

// x-only Montgomery ladder (RFC 7748 formulas) over an unclamped multi-word scalar.
Fe ladder(const std::uint64_t (&m)[kScalarWords], const Fe& u) noexcept {
  Fe x2 = fe::one(), z2 = fe::zero(), x3 = u, z3 = fe::one();
  std::uint64_t swap = 0;
  for (int t = kScalarBits - 1; t >= 0; --t) {
    const std::uint64_t bit = 0 - ((m[t / 64] >> (t % 64)) & 1);
    swap ^= bit;
    fe::conditional_swap(x2, x3, swap);
    fe::conditional_swap(z2, z3, swap);
    swap = bit;
    const Fe a = fe::add(x2, z2), aa = fe::square(a);
    const Fe b = fe::sub(x2, z2), bb = fe::square(b);
    const Fe e = fe::sub(aa, bb);
    const Fe c = fe::add(x3, z3), d = fe::sub(x3, z3);
    const Fe da = fe::mul(d, a), cb = fe::mul(c, b);
    x3 = fe::square(fe::add(da, cb));
    z3 = fe::mul(u, fe::square(fe::sub(da, cb)));
    x2 = fe::mul(aa, bb);
    z2 = fe::mul(e, fe::add(aa, fe::mul_small(e, kA24)));
  }
  fe::conditional_swap(x2, x3, swap);
  fe::conditional_swap(z2, z3, swap);
  return fe::mul(x2, fe::invert(z2));
}

}  // namespace

StaticPublicKey decode(std::span<const std::uint8_t, 32> representative) noexcept {
  std::array<std::uint8_t, 32> bytes;
  std::copy(representative.begin(), representative.end(), bytes.begin());
  bytes[31] &= 0x3f;
  const Fe r = load(bytes);
  // x1 = -A / (1 + 2 r^2); the denominator never vanishes, since -1/2 is not a square.
  const Fe denominator = fe::add(fe::one(), fe::mul_small(fe::square(r), 2));
  const Fe x1 = fe::neg(fe::mul(fe::from_u64(kA), fe::invert(denominator)));
  const Fe x2 = fe::sub(fe::neg(x1), fe::from_u64(kA));
  return store(fe::select(x2, x1, fe::is_square(curve_rhs(x1))));
}

std::optional<Representative> encode(const StaticPublicKey& key, std::uint8_t tweak) noexcept {
  const Fe u = load(key.bytes());
  Representative out;
  // A twist point passes the root test too, but its representative would decode elsewhere.
  const std::uint64_t ok = encode_field(u, tweak, out) & fe::is_square(curve_rhs(u));
  if (ok == 0) return std::nullopt;
  return out;
}

StaticPublicKey randomized_public_key(const EphemeralPrivateKey& secret) noexcept {
  std::uint64_t m[kScalarWords];
  torsion_scalar(secret.bytes(), m);
  const Fe u = ladder(m, load(std::span<const std::uint8_t, 32>(kTorsionedBase)));
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(m), sizeof m));
  return store(u);
}

namespace {
template <class Draw>
KeyPair first_representable(std::uint8_t tweak, Draw draw) noexcept {
  // About half the secrets qualify; the number of attempts reveals nothing about the one kept.
  for (;;) {
    EphemeralPrivateKey secret = draw();
    const StaticPublicKey public_key = randomized_public_key(secret);
    Representative representative;
    if (encode_field(load(public_key.bytes()), tweak, representative) != 0) {
      return KeyPair{std::move(secret), public_key, representative};
    }
  }
}
}  // namespace

KeyPair generate_key_pair(std::uint8_t tweak) noexcept {
  return first_representable(tweak, [] { return EphemeralPrivateKey::random(); });
}

KeyPair generate_key_pair(std::uint8_t tweak, RandomFill fill) noexcept {
  return first_representable(tweak, [fill] { return EphemeralPrivateKey::random(fill); });
}

KeyPair random_key_pair(RandomFill fill) noexcept {
  std::uint8_t tweak = 0;
  fill(std::span<std::uint8_t>(&tweak, 1));
  return generate_key_pair(tweak, fill);
}

KeyPair generate_key_pair() noexcept {
  std::uint8_t tweak[32];
  detail::random_secret(tweak);
  return generate_key_pair(tweak[0]);
}

}  // namespace korvalen_core::crypto::elligator2
