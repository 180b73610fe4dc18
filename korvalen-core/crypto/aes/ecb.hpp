#pragma once
// AES-256-ECB, built as an encryptor or a decryptor, holding only the expanded key.

#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/crypto/aes/evp.hpp"

namespace korvalen_core::crypto::aes::ecb {

class Aes {
 public:
  static Aes new_encryptor(std::span<const std::uint8_t, 32> key) noexcept;
  static Aes new_decryptor(std::span<const std::uint8_t, 32> key) noexcept;

  // Input must be whole 16-byte blocks of the object's direction; anything else is a
  // programming error and aborts.
  std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> plaintext) noexcept;
  std::vector<std::uint8_t> encrypt(std::vector<std::uint8_t>&& plaintext) noexcept;
  std::vector<std::uint8_t> decrypt(std::span<const std::uint8_t> ciphertext) noexcept;
  std::vector<std::uint8_t> decrypt(std::vector<std::uint8_t>&& ciphertext) noexcept;

  void encrypt_in_place(std::span<std::uint8_t> blocks) noexcept;
  void decrypt_in_place(std::span<std::uint8_t> blocks) noexcept;

 private:
  Aes(detail::Direction direction, std::span<const std::uint8_t, 32> key) noexcept;
  void apply(detail::Direction called, const std::uint8_t* in, std::uint8_t* out, std::size_t len) noexcept;

  detail::Direction direction_;
  detail::CtxPtr ctx_;
};

}  // namespace korvalen_core::crypto::aes::ecb
