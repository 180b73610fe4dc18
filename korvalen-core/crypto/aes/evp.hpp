#pragma once
// Shared plumbing of the AES objects: fetched ciphers, owned contexts and the invariant checks
// that only a programming error can trip.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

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

// The encrypt and decrypt calls of an AES object `Cipher`, which derives from `BlockCalls<Cipher>`,
// befriends it and has `direction_` and `apply(called, in, out, len)`. Input must be whole 16-byte
// blocks of the object's direction; anything else is a programming error and aborts.
template <class Cipher>
class BlockCalls {
 public:
  std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> plaintext) noexcept {
    return into_new(Direction::Encrypt, plaintext);
  }
  std::vector<std::uint8_t> encrypt(std::vector<std::uint8_t>&& plaintext) noexcept {
    return in_buffer(Direction::Encrypt, std::move(plaintext));
  }
  std::vector<std::uint8_t> decrypt(std::span<const std::uint8_t> ciphertext) noexcept {
    return into_new(Direction::Decrypt, ciphertext);
  }
  std::vector<std::uint8_t> decrypt(std::vector<std::uint8_t>&& ciphertext) noexcept {
    return in_buffer(Direction::Decrypt, std::move(ciphertext));
  }

  void encrypt_in_place(std::span<std::uint8_t> blocks) noexcept {
    cipher().apply(Direction::Encrypt, blocks.data(), blocks.data(), blocks.size());
  }
  void decrypt_in_place(std::span<std::uint8_t> blocks) noexcept {
    cipher().apply(Direction::Decrypt, blocks.data(), blocks.data(), blocks.size());
  }

 private:
  Cipher& cipher() noexcept { return static_cast<Cipher&>(*this); }

  std::vector<std::uint8_t> into_new(Direction called, std::span<const std::uint8_t> input) noexcept {
    check_call(input.size(), cipher().direction_, called);
    std::vector<std::uint8_t> out(input.size());
    cipher().apply(called, input.data(), out.data(), out.size());
    return out;
  }

  std::vector<std::uint8_t> in_buffer(Direction called, std::vector<std::uint8_t>&& input) noexcept {
    std::vector<std::uint8_t> buffer = std::move(input);
    cipher().apply(called, buffer.data(), buffer.data(), buffer.size());
    return buffer;
  }
};

}  // namespace korvalen_core::crypto::aes::detail
