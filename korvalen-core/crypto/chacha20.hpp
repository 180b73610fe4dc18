#pragma once
// Plain ChaCha20 keystream (RFC 8439 block function, 20 rounds) with a 64-bit nonce and the
// block counter starting at 1: word 12 = block counter, word 13 = 0, words 14 and 15 = the low and
// high halves of the nonce. Successive calls continue the keystream.

#include <cstdint>
#include <memory>
#include <span>

#include <openssl/evp.h>

namespace korvalen_core::crypto::chachapoly {

class ChaCha {
 public:
  static ChaCha with_nonce(std::span<const std::uint8_t, 32> key, std::uint64_t nonce) noexcept;

  // XORs the next keystream bytes into `buffer`; decryption is the same call.
  void encrypt(std::span<std::uint8_t> buffer) noexcept;

 private:
  struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
  };
  explicit ChaCha(std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx) noexcept : ctx_(std::move(ctx)) {}

  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx_;
};

}  // namespace korvalen_core::crypto::chachapoly
