#include "korvalen-core/crypto/aes/cbc.hpp"

#include <algorithm>

namespace korvalen_core::crypto::aes::cbc {

using detail::Direction;

Aes::Aes(Direction direction, std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv) noexcept
    : direction_(direction), ctx_(detail::new_context(detail::aes_256_cbc(), direction, key.data(), iv.data())) {
  std::copy(iv.begin(), iv.end(), iv_.begin());
}

Aes Aes::new_encryptor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv) noexcept {
  return Aes(Direction::Encrypt, key, iv);
}

Aes Aes::new_decryptor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv) noexcept {
  return Aes(Direction::Decrypt, key, iv);
}

void Aes::apply(Direction called, const std::uint8_t* in, std::uint8_t* out, std::size_t len) noexcept {
  detail::check_call(len, direction_, called);
  if (len == 0) return;
  // The last ciphertext block is the input when decrypting, which may be overwritten in place.
  std::array<std::uint8_t, 16> last{};
  if (called == Direction::Decrypt) std::copy(in + len - 16, in + len, last.begin());
  detail::run(ctx_.get(), in, out, len);
  if (called == Direction::Encrypt) std::copy(out + len - 16, out + len, last.begin());
  iv_ = last;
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

}  // namespace korvalen_core::crypto::aes::cbc
