/*
 * Computes a keyed 64-bit hash by absorbing the input as little-endian words, then a final word
 * that carries the length. Each call starts a new State from the stored key halves, so hashing
 * changes nothing in the object.
 */
#include "korvalen-core/crypto/siphash.hpp"

#include <openssl/crypto.h>

namespace korvalen_core::crypto {

namespace {

// b must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

inline std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  // Goes from the highest byte down, so p[0] ends up lowest: bytes 01 02 followed by six zeros
  // give 0x0201 on any host.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  State(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0(k0 ^ 0x736f6d6570736575ULL),
        v1(k1 ^ 0x646f72616e646f6dULL),
        v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL) {}

  inline void round() noexcept {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }

  // Two rounds per word here and four in finish() are the 2 and 4 of SipHash-2-4.
  inline void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }

  inline std::uint64_t finish() noexcept {
    v2 ^= 0xff;
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

SipHash::SipHash(std::span<const std::uint8_t, 16> key) noexcept
    : k0_(load_le64(key.data())), k1_(load_le64(key.data() + 8)) {}

SipHash::~SipHash() {
  OPENSSL_cleanse(&k0_, sizeof k0_);
  OPENSSL_cleanse(&k1_, sizeof k1_);
}

std::uint64_t SipHash::hash(std::span<const std::uint8_t> data) const noexcept {
  State s(k0_, k1_);
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le64(data.data() + i));
  // The top byte holds the length modulo 256, and the tail of at most 7 bytes fits below it. For
  // 11 bytes, whole is 8 and the last word is 11 << 56 with bytes 8 to 10 at bits 0, 8 and 16.
  // Empty input still absorbs one zero word.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  s.absorb(last);
  return s.finish();
}

std::uint64_t SipHash::hash_u64(std::uint64_t word) const noexcept {
  State s(k0_, k1_);
  s.absorb(word);
  // The same final word that hash() forms for 8 bytes with no tail, so both give equal results.
  s.absorb(std::uint64_t{8} << 56);
  return s.finish();
}

}  // namespace korvalen_core::crypto
