#pragma once
// AES-256-ECB, built as an encryptor or a decryptor, holding only the expanded key.

#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/crypto/aes/evp.hpp"

namespace korvalen_core::crypto::aes::ecb {

class Aes : public detail::BlockCalls<Aes> {
 public:
  // encrypt, decrypt, encrypt_in_place and decrypt_in_place come from detail::BlockCalls.
  static Aes new_encryptor(std::span<const std::uint8_t, 32> key) noexcept;
  static Aes new_decryptor(std::span<const std::uint8_t, 32> key) noexcept;

 private:
  friend class detail::BlockCalls<Aes>;

  Aes(detail::Direction direction, std::span<const std::uint8_t, 32> key) noexcept;
  void apply(detail::Direction called, const std::uint8_t* in, std::uint8_t* out, std::size_t len) noexcept;

  detail::Direction direction_;
  detail::CtxPtr ctx_;
};

}  // namespace korvalen_core::crypto::aes::ecb
