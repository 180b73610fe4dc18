#include "korvalen-core/crypto/aes/ecb.hpp"

namespace korvalen_core::crypto::aes::ecb {

using detail::Direction;

Aes::Aes(Direction direction, std::span<const std::uint8_t, 32> key) noexcept
    : direction_(direction), ctx_(detail::new_context(detail::aes_256_ecb(), direction, key.data(), nullptr)) {}

Aes Aes::new_encryptor(std::span<const std::uint8_t, 32> key) noexcept { return Aes(Direction::Encrypt, key); }
Aes Aes::new_decryptor(std::span<const std::uint8_t, 32> key) noexcept { return Aes(Direction::Decrypt, key); }

void Aes::apply(Direction called, const std::uint8_t* in, std::uint8_t* out, std::size_t len) noexcept {
  detail::check_call(len, direction_, called);
  detail::run(ctx_.get(), in, out, len);
}

std::vector<std::uint8_t> Aes::encrypt(std::span<const std::uint8_t> plaintext) noexcept {
  detail::check_call(plaintext.size(), direction_, Direction::Encrypt);
  std::vector<std::uint8_t> out(plaintext.size());
  apply(Direction::Encrypt, plaintext.data(), out.data(), out.size());
  return out;
}

std::vector<std::uint8_t> Aes::encrypt(std::vector<std::uint8_t>&& plaintext) noexcept {
  std::vector<std::uint8_t> buffer = std::move(plaintext);
  apply(Direction::Encrypt, buffer.data(), buffer.data(), buffer.size());
  return buffer;
}

std::vector<std::uint8_t> Aes::decrypt(std::span<const std::uint8_t> ciphertext) noexcept {
  detail::check_call(ciphertext.size(), direction_, Direction::Decrypt);
  std::vector<std::uint8_t> out(ciphertext.size());
  apply(Direction::Decrypt, ciphertext.data(), out.data(), out.size());
  return out;
}

std::vector<std::uint8_t> Aes::decrypt(std::vector<std::uint8_t>&& ciphertext) noexcept {
  std::vector<std::uint8_t> buffer = std::move(ciphertext);
  apply(Direction::Decrypt, buffer.data(), buffer.data(), buffer.size());
  return buffer;
}

void Aes::encrypt_in_place(std::span<std::uint8_t> blocks) noexcept {
  apply(Direction::Encrypt, blocks.data(), blocks.data(), blocks.size());
}

void Aes::decrypt_in_place(std::span<std::uint8_t> blocks) noexcept {
  apply(Direction::Decrypt, blocks.data(), blocks.data(), blocks.size());
}

}  // namespace korvalen_core::crypto::aes::ecb
