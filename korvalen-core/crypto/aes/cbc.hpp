#pragma once
// AES-256-CBC, built as an encryptor or a decryptor. The chaining value starts as the IV and
// after each call is the last ciphertext block processed, so successive calls continue one chain.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/crypto/aes/evp.hpp"

namespace korvalen_core::crypto::aes::cbc {

class Aes : public detail::BlockCalls<Aes> {
 public:
  // encrypt, decrypt, encrypt_in_place and decrypt_in_place come from detail::BlockCalls.
  static Aes new_encryptor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv) noexcept;
  static Aes new_decryptor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv) noexcept;

  // The current chaining value.
  std::array<std::uint8_t, 16> iv() const noexcept { return iv_; }

 private:
  friend class detail::BlockCalls<Aes>;

  Aes(detail::Direction direction, std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv) noexcept;
  void apply(detail::Direction called, const std::uint8_t* in, std::uint8_t* out, std::size_t len) noexcept;

  detail::Direction direction_;
  detail::CtxPtr ctx_;
  std::array<std::uint8_t, 16> iv_;
};

}  // namespace korvalen_core::crypto::aes::cbc
