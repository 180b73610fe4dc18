#include "korvalen-core/crypto/chacha20_ietf.hpp"

#include <algorithm>

#include "korvalen-core/crypto/secret.hpp"

namespace korvalen_core::crypto::chacha20 {

namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int n) noexcept { return (v << n) | (v >> (32 - n)); }

constexpr void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) noexcept {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

std::uint32_t load_le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void store_le(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

void block(std::span<const std::uint8_t, kKeyLen> key, std::uint32_t counter,
           std::span<const std::uint8_t, kNonceLen> nonce, std::span<std::uint8_t, kBlockLen> out) noexcept {
  std::uint32_t input[16];
  input[0] = 0x61707865;  // "expand 32-byte k"
  input[1] = 0x3320646e;
  input[2] = 0x79622d32;
  input[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) input[4 + i] = load_le(key.data() + 4 * i);
  input[12] = counter;
  for (int i = 0; i < 3; ++i) input[13 + i] = load_le(nonce.data() + 4 * i);

  std::uint32_t x[16];
  std::copy(std::begin(input), std::end(input), std::begin(x));
  for (int round = 0; round < 10; ++round) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) store_le(out.data() + 4 * i, x[i] + input[i]);
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(x), sizeof x));
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(input), sizeof input));
}

void xor_keystream(std::span<const std::uint8_t, kKeyLen> key, std::uint32_t counter,
                   std::span<const std::uint8_t, kNonceLen> nonce, std::span<std::uint8_t> data) noexcept {
  std::array<std::uint8_t, kBlockLen> stream;
  for (std::size_t offset = 0; offset < data.size(); offset += kBlockLen, ++counter) {
    block(key, counter, nonce, stream);
    const std::size_t n = std::min(kBlockLen, data.size() - offset);
    for (std::size_t i = 0; i < n; ++i) data[offset + i] ^= stream[i];
  }
  wipe(stream);
}

}  // namespace korvalen_core::crypto::chacha20
