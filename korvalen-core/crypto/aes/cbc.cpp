/*
 * Feeds whole blocks through an OpenSSL context fixed to one direction, and keeps a copy of the
 * chaining value beside the one inside the context so that iv() can report it. A call is checked
 * first, then the cipher runs, and the last ciphertext block becomes the new value.
 */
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
  // With no blocks the chaining value stays as it was, and in + len - 16 would point before the
  // buffer.
  if (len == 0) return;
  // The last ciphertext block is the input when decrypting, which may be overwritten in place.
  std::array<std::uint8_t, 16> last{};
  if (called == Direction::Decrypt) std::copy(in + len - 16, in + len, last.begin());
  detail::run(ctx_.get(), in, out, len);
  if (called == Direction::Encrypt) std::copy(out + len - 16, out + len, last.begin());
  iv_ = last;
}

}  // namespace korvalen_core::crypto::aes::cbc
