// The low-level SHA-256 interface gives the keyed states and the single compressions that keep
// a token at two compressions.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "korvalen-core/transport/ssu2/session/pending/retry_token.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "korvalen-core/crypto/secret.hpp"

namespace korvalen_core::transport::ssu2 {

namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kInputLen = 22;

crypto::SecretBytes<32> drawn(void (*fill_random)(std::span<std::uint8_t>)) {
  crypto::SecretBytes<32> secret;
  fill_random(secret.span());
  return secret;
}

// The last block of a message of `len` bytes (less than 56) that follows one whole block.
void pad_final_block(std::uint8_t (&block)[kBlock], std::size_t len) noexcept {
  // For the 22-byte input, 0x80 goes to byte 22, zeros fill bytes 23 to 55, and the length takes
  // the last eight.
  block[len] = 0x80;
  std::memset(block + len + 1, 0, kBlock - 8 - len - 1);
  // The length counts the key pad block already absorbed: (64 + 22) * 8 = 688 bits for the inner
  // hash, (64 + 32) * 8 = 768 for the outer.
  const std::uint64_t bits = (kBlock + len) * 8;
  for (std::size_t i = 0; i < 8; ++i) block[kBlock - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

void digest_of(const SHA256_CTX& ctx, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(ctx.h[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(ctx.h[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(ctx.h[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(ctx.h[i]);
  }
}

}  // namespace

RetryTokens::RetryTokens(std::span<const std::uint8_t, 32> secret) noexcept {
  std::uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<std::uint8_t>((i < 32 ? secret[i] : 0) ^ 0x36);
  SHA256_Init(&inner_keyed_);
  // Exactly one block is fed, so it is compressed at once and nothing stays buffered; `mac` can
  // continue from a copy of `h` alone.
  SHA256_Update(&inner_keyed_, pad, kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<std::uint8_t>((i < 32 ? secret[i] : 0) ^ 0x5c);
  SHA256_Init(&outer_keyed_);
  SHA256_Update(&outer_keyed_, pad, kBlock);
  OPENSSL_cleanse(pad, sizeof pad);
}

// The temporary secret lives until the delegated constructor returns, so the span into it stays
// valid while both pads are built.
RetryTokens::RetryTokens(void (*fill_random)(std::span<std::uint8_t>)) : RetryTokens(drawn(fill_random).span()) {}

RetryTokens::~RetryTokens() {
  OPENSSL_cleanse(&inner_keyed_, sizeof inner_keyed_);
  OPENSSL_cleanse(&outer_keyed_, sizeof outer_keyed_);
}

std::array<std::uint8_t, 32> RetryTokens::mac(const korvalen_base::net::SocketAddr& address,
                                              std::uint32_t window) noexcept {
  std::uint8_t block[kBlock];
  const auto& ip = address.ip().bytes();
  std::copy(ip.begin(), ip.end(), block);
  block[16] = static_cast<std::uint8_t>(address.port() >> 8);
  block[17] = static_cast<std::uint8_t>(address.port());
  for (std::size_t i = 0; i < 4; ++i) block[18 + i] = static_cast<std::uint8_t>(window >> (24 - 8 * i));
  pad_final_block(block, kInputLen);
  SHA256_CTX state = inner_keyed_;
  // The raw compression bypasses the context's buffer and length count, which is why the block
  // must arrive already padded.
  SHA256_Transform(&state, block);
  // The inner digest overwrites bytes 0 to 31 and the padding below rewrites the rest, so nothing
  // of the first input remains.
  digest_of(state, block);
  pad_final_block(block, 32);
  state = outer_keyed_;
  SHA256_Transform(&state, block);
  std::array<std::uint8_t, 32> out;
  digest_of(state, out.data());
  OPENSSL_cleanse(&state, sizeof state);
  return out;
}

std::uint64_t RetryTokens::token_of(const korvalen_base::net::SocketAddr& address, std::uint32_t window) noexcept {
  const auto digest = mac(address, window);
  std::uint64_t token = 0;
  for (std::size_t i = 0; i < 8; ++i) token = (token << 8) | digest[i];
  token = (token & ~std::uint64_t{1}) | (window & 1);
  // Zero can only arise in an even window, and 2 keeps the low bit clear, so the parity still
  // matches.
  return token != 0 ? token : 2;
}

std::uint64_t RetryTokens::issue(const korvalen_base::net::SocketAddr& to, std::uint32_t now) noexcept {
  return token_of(to, now / kWindowSecs);
}

bool RetryTokens::check(const korvalen_base::net::SocketAddr& from, std::uint64_t token, std::uint32_t now) noexcept {
  if (token == 0) return false;
  std::uint32_t window = now / kWindowSecs;
  // A token issued at 100 has window 6 and an even low bit. At 110 the window is 7, so the
  // parities differ and window 6 is tried; at 120 window 8 matches in parity, but its MAC input
  // differs.
  if ((window & 1) != (token & 1)) {
    // Window 0 has no predecessor, and decrementing it would wrap around.
    if (window == 0) return false;
    --window;
  }
  return token_of(from, window) == token;
}

}  // namespace korvalen_core::transport::ssu2
