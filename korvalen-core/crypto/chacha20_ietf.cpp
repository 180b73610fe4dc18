/*
 * Computes ChaCha20 keystream without OpenSSL, from a key, a 32-bit counter and a three-word
 * nonce. The portable block does one quarter round at a time; with SSE2, one function does the
 * four of a step together and another runs four separate states side by side. xor_keystream uses
 * whichever block was compiled in. The forms have to agree byte for byte, so a change to the
 * rounds in one must be made in all.
 */
#include "korvalen-core/crypto/chacha20_ietf.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "korvalen-core/crypto/secret.hpp"

namespace korvalen_core::crypto::chacha20 {

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the rounds use 16, 12, 8 and 7.
constexpr std::uint32_t rotl(std::uint32_t v, int n) noexcept { return (v << n) | (v >> (32 - n)); }

constexpr void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) noexcept {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

// Assembling the word byte by byte gives the same value on any byte order and needs no alignment.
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

void block_portable(std::span<const std::uint8_t, kKeyLen> key, std::uint32_t counter,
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
  // The rounds work on a copy because the starting state is needed again for the final addition.
  std::copy(std::begin(input), std::end(input), std::begin(x));
  // Ten passes make 20 rounds: the first four calls mix the columns, the last four the diagonals,
  // such as words 0, 5, 10 and 15.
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
  // Without adding the input back, the rounds could be run in reverse from the output to the key.
  for (int i = 0; i < 16; ++i) store_le(out.data() + 4 * i, x[i] + input[i]);
  // input contains the key, and subtracting x from the output would give input back, so both are
  // cleared.
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(x), sizeof x));
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(input), sizeof input));
}

#if defined(__SSE2__)

namespace {

template <int N>
__m128i rotl(__m128i v) noexcept {
  return _mm_or_si128(_mm_slli_epi32(v, N), _mm_srli_epi32(v, 32 - N));
}

// The four quarter rounds of one column (or, after the rows are turned, diagonal) step at once.
inline void quarter_rounds(__m128i& a, __m128i& b, __m128i& c, __m128i& d) noexcept {
  a = _mm_add_epi32(a, b); d = rotl<16>(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d); b = rotl<12>(_mm_xor_si128(b, c));
  a = _mm_add_epi32(a, b); d = rotl<8>(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d); b = rotl<7>(_mm_xor_si128(b, c));
}

}  // namespace

// The state's four rows in four registers (x86 is little-endian, so the key and nonce load as
// their words); the diagonal rounds turn rows b, c and d so that the diagonals line up as columns.
void block(std::span<const std::uint8_t, kKeyLen> key, std::uint32_t counter,
           std::span<const std::uint8_t, kNonceLen> nonce, std::span<std::uint8_t, kBlockLen> out) noexcept {
  // Counter first, then nonce, giving the same words 12 to 15 as block_portable.
  std::uint8_t last_row[16];
  store_le(last_row, counter);
  std::copy_n(nonce.data(), kNonceLen, last_row + 4);
  const __m128i a0 = _mm_setr_epi32(0x61707865, 0x3320646e, 0x79622d32, 0x6b206574);
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
  const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
  const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last_row));
  __m128i a = a0, b = b0, c = c0, d = d0;
  for (int round = 0; round < 10; ++round) {
    quarter_rounds(a, b, c, d);
    // Lane 0 of b now holds word 5 instead of 4; with c turned by two lanes and d by three, lane 0
    // of the four rows is words 0, 5, 10 and 15.
    b = _mm_shuffle_epi32(b, _MM_SHUFFLE(0, 3, 2, 1));
    c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm_shuffle_epi32(d, _MM_SHUFFLE(2, 1, 0, 3));
    quarter_rounds(a, b, c, d);
    // Completes each turn to four lanes, one plus three for b, so the words are back in place for
    // the next column step and the final addition.
    b = _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm_shuffle_epi32(d, _MM_SHUFFLE(0, 3, 2, 1));
  }
  auto* o = reinterpret_cast<__m128i*>(out.data());
  _mm_storeu_si128(o, _mm_add_epi32(a, a0));
  _mm_storeu_si128(o + 1, _mm_add_epi32(b, b0));
  _mm_storeu_si128(o + 2, _mm_add_epi32(c, c0));
  _mm_storeu_si128(o + 3, _mm_add_epi32(d, d0));
}

#else

void block(std::span<const std::uint8_t, kKeyLen> key, std::uint32_t counter,
           std::span<const std::uint8_t, kNonceLen> nonce, std::span<std::uint8_t, kBlockLen> out) noexcept {
  block_portable(key, counter, nonce, out);
}

#endif

#if defined(__SSE2__)

// Each register holds the same word of four independent states, so diagonals are reached by index
// and no rows are turned. Every key pointer needs 32 readable bytes and every nonce pointer 12;
// the counter is shared by all lanes.
void first_bytes_x4(const std::array<const std::uint8_t*, kLanes>& keys, std::uint32_t counter,
                    const std::array<const std::uint8_t*, kLanes>& nonces,
                    std::array<std::array<std::uint8_t, 8>, kLanes>& out) noexcept {
  // Word i of the four states, block 0 in the lowest lane.
  auto words = [](const std::array<const std::uint8_t*, kLanes>& from, std::size_t word) {
    return _mm_setr_epi32(static_cast<int>(load_le(from[0] + 4 * word)), static_cast<int>(load_le(from[1] + 4 * word)),
                          static_cast<int>(load_le(from[2] + 4 * word)), static_cast<int>(load_le(from[3] + 4 * word)));
  };
  const __m128i c0 = _mm_set1_epi32(0x61707865), c1 = _mm_set1_epi32(0x3320646e);
  __m128i x[16];
  x[0] = c0;
  x[1] = c1;
  x[2] = _mm_set1_epi32(0x79622d32);
  x[3] = _mm_set1_epi32(0x6b206574);
  for (std::size_t i = 0; i < 8; ++i) x[4 + i] = words(keys, i);
  x[12] = _mm_set1_epi32(static_cast<int>(counter));
  for (std::size_t i = 0; i < 3; ++i) x[13 + i] = words(nonces, i);
  auto quarter = [&x](int a, int b, int c, int d) {
    x[a] = _mm_add_epi32(x[a], x[b]); x[d] = rotl<16>(_mm_xor_si128(x[d], x[a]));
    x[c] = _mm_add_epi32(x[c], x[d]); x[b] = rotl<12>(_mm_xor_si128(x[b], x[c]));
    x[a] = _mm_add_epi32(x[a], x[b]); x[d] = rotl<8>(_mm_xor_si128(x[d], x[a]));
    x[c] = _mm_add_epi32(x[c], x[d]); x[b] = rotl<7>(_mm_xor_si128(x[b], x[c]));
  };
  for (int round = 0; round < 10; ++round) {
    quarter(0, 4, 8, 12);
    quarter(1, 5, 9, 13);
    quarter(2, 6, 10, 14);
    quarter(3, 7, 11, 15);
    quarter(0, 5, 10, 15);
    quarter(1, 6, 11, 12);
    quarter(2, 7, 8, 13);
    quarter(3, 4, 9, 14);
  }
  // _mm_store_si128 requires 16-byte alignment, which a plain uint32_t array need not have.
  alignas(16) std::uint32_t first[kLanes], second[kLanes];
  // Only words 0 and 1 make up the 8 bytes returned, so the other fourteen additions are skipped.
  _mm_store_si128(reinterpret_cast<__m128i*>(first), _mm_add_epi32(x[0], c0));
  _mm_store_si128(reinterpret_cast<__m128i*>(second), _mm_add_epi32(x[1], c1));
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    store_le(out[lane].data(), first[lane]);
    store_le(out[lane].data() + 4, second[lane]);
  }
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(x), sizeof x));
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(first), sizeof first));
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(second), sizeof second));
}

#else

// Gives the same results without SSE2, making a full block per lane and keeping its first 8 bytes.
void first_bytes_x4(const std::array<const std::uint8_t*, kLanes>& keys, std::uint32_t counter,
                    const std::array<const std::uint8_t*, kLanes>& nonces,
                    std::array<std::array<std::uint8_t, 8>, kLanes>& out) noexcept {
  std::array<std::uint8_t, kBlockLen> stream;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    block_portable(std::span<const std::uint8_t, kKeyLen>(keys[lane], kKeyLen), counter,
                   std::span<const std::uint8_t, kNonceLen>(nonces[lane], kNonceLen), stream);
    std::copy_n(stream.begin(), 8, out[lane].begin());
  }
  wipe(stream);
}

#endif

void xor_keystream(std::span<const std::uint8_t, kKeyLen> key, std::uint32_t counter,
                   std::span<const std::uint8_t, kNonceLen> nonce, std::span<std::uint8_t> data) noexcept {
  std::array<std::uint8_t, kBlockLen> stream;
  // 150 bytes use three counter values, the last block supplying 22 bytes. counter is a local
  // copy, so a caller that continues the stream must pass the next value itself.
  for (std::size_t offset = 0; offset < data.size(); offset += kBlockLen, ++counter) {
    block(key, counter, nonce, stream);
    // The rest of a partial block is thrown away, so data can be split between calls only at
    // multiples of 64 bytes.
    const std::size_t n = std::min(kBlockLen, data.size() - offset);
    for (std::size_t i = 0; i < n; ++i) data[offset + i] ^= stream[i];
  }
  wipe(stream);
}

}  // namespace korvalen_core::crypto::chacha20
