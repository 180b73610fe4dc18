/*
 * Sets up an OpenSSL ChaCha20 context from a key and a nonce, then XORs its keystream over buffers
 * in place. The stream position lives in the context, so calls must follow the order of the data.
 * A failed OpenSSL call aborts.
 */
#include "korvalen-core/crypto/chacha20.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace korvalen_core::crypto::chachapoly {

namespace {

[[noreturn]] void invariant_failed(const char* what) noexcept {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

const EVP_CIPHER* chacha20() noexcept {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    if (fetched == nullptr) invariant_failed("chacha20 cipher available");
    return fetched;
  }();
  return cipher;
}

}  // namespace

ChaCha ChaCha::with_nonce(std::span<const std::uint8_t, 32> key, std::uint64_t nonce) noexcept {
  // OpenSSL's 16-byte IV is the state words 12..15 in little-endian order.
  std::uint8_t iv[16] = {1, 0, 0, 0, 0, 0, 0, 0};
  // The low byte goes first: nonce 0x0102 sets iv[8] to 2 and iv[9] to 1.
  for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), chacha20(), nullptr, key.data(), iv) != 1) {
    invariant_failed("chacha20 context keyed");
  }
  return ChaCha(std::move(ctx));
}

void ChaCha::encrypt(std::span<std::uint8_t> buffer) noexcept {
  std::uint8_t* data = buffer.data();
  std::size_t len = buffer.size();
  while (len > 0) {
    // EVP takes an int length, so a longer buffer goes in pieces, each but the last the largest
    // multiple of 64 that fits.
    const std::size_t chunk = len > (INT_MAX & ~63) ? (INT_MAX & ~63) : len;
    int written = 0;
    if (EVP_EncryptUpdate(ctx_.get(), data, &written, data, static_cast<int>(chunk)) != 1) {
      invariant_failed("chacha20 keystream");
    }
    data += chunk;
    len -= chunk;
  }
}

}  // namespace korvalen_core::crypto::chachapoly
