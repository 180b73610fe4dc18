#pragma once
// Shared plumbing of the AES objects: fetched ciphers, owned contexts and the invariant checks
// that only a programming error can trip.

#include <cstdint>
#include <memory>
#include <span>

#include <openssl/evp.h>

namespace korvalen_core::crypto::aes::detail {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

enum class Direction : std::uint8_t { Encrypt, Decrypt };

// Fetched once per process; the implicit fetch of EVP_aes_256_*() costs a lookup per init.
const EVP_CIPHER* aes_256_ecb() noexcept;
const EVP_CIPHER* aes_256_cbc() noexcept;

// A fresh context keyed for one direction, padding off. Aborts if OpenSSL cannot allocate.
CtxPtr new_context(const EVP_CIPHER* cipher, Direction direction, const std::uint8_t* key,
                   const std::uint8_t* iv) noexcept;

// Transforms whole blocks; `in` and `out` may be the same buffer.
void run(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t len) noexcept;

[[noreturn]] void invariant_failed(const char* what) noexcept;

// The checks every encrypt/decrypt starts with, in this order.
void check_call(std::size_t len, Direction built, Direction called) noexcept;

}  // namespace korvalen_core::crypto::aes::detail
