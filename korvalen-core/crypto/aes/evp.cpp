/*
 * Wraps the OpenSSL calls behind the AES objects: each cipher is fetched once, contexts come out
 * keyed with padding off, and data passes through in int-sized pieces. A failed fetch, keying or
 * block operation ends in a message on stderr and an abort, as does misuse by a caller, so no
 * error is returned.
 */
#include "korvalen-core/crypto/aes/evp.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace korvalen_core::crypto::aes::detail {

namespace {

const EVP_CIPHER* fetch(const char* name) noexcept {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) invariant_failed("aes cipher available");
  return cipher;
}

}  // namespace

const EVP_CIPHER* aes_256_ecb() noexcept {
  // The initialiser runs once even if threads race here, and the cipher is not freed, so contexts
  // can rely on it until the process ends.
  static const EVP_CIPHER* cipher = fetch("AES-256-ECB");
  return cipher;
}

const EVP_CIPHER* aes_256_cbc() noexcept {
  static const EVP_CIPHER* cipher = fetch("AES-256-CBC");
  return cipher;
}

CtxPtr new_context(const EVP_CIPHER* cipher, Direction direction, const std::uint8_t* key,
                   const std::uint8_t* iv) noexcept {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) invariant_failed("aes context allocated");
  const int enc = direction == Direction::Encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, enc) != 1) invariant_failed("aes context keyed");
  // With padding on, decryption would hold back the last block and run would see too few bytes
  // written.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

void run(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t len) noexcept {
  while (len > 0) {
    // EVP lengths are ints; stay a whole number of blocks below the limit.
    const std::size_t chunk = len > (INT_MAX & ~0xf) ? (INT_MAX & ~0xf) : len;
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(chunk)) != 1 ||
        static_cast<std::size_t>(written) != chunk) {
      invariant_failed("aes block operation");
    }
    in += chunk;
    out += chunk;
    len -= chunk;
  }
}

void invariant_failed(const char* what) noexcept {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

void check_call(std::size_t len, Direction built, Direction called) noexcept {
  // 48 bytes pass, 50 abort because 50 % 16 is 2. A bad length is reported even if the direction
  // is wrong too.
  if (len % 16 != 0) invariant_failed(called == Direction::Encrypt ? "invalid plaintext" : "invalid ciphertext");
  if (built != called) {
    invariant_failed(called == Direction::Encrypt ? "tried to call `encrypt()` for an aes decryptor"
                                                  : "tried to call `decrypt()` for an aes encryptor");
  }
}

}  // namespace korvalen_core::crypto::aes::detail
