/*
 * Runs separate 16-byte blocks through an OpenSSL context keyed once at construction; with no IV
 * and no chaining value, one call leaves nothing behind for the next.
 */
#include "korvalen-core/crypto/aes/ecb.hpp"

namespace korvalen_core::crypto::aes::ecb {

using detail::Direction;

Aes::Aes(Direction direction, std::span<const std::uint8_t, 32> key) noexcept
    : direction_(direction), ctx_(detail::new_context(detail::aes_256_ecb(), direction, key.data(), nullptr)) {}

Aes Aes::new_encryptor(std::span<const std::uint8_t, 32> key) noexcept { return Aes(Direction::Encrypt, key); }
Aes Aes::new_decryptor(std::span<const std::uint8_t, 32> key) noexcept { return Aes(Direction::Decrypt, key); }

void Aes::apply(Direction called, const std::uint8_t* in, std::uint8_t* out, std::size_t len) noexcept {
  detail::check_call(len, direction_, called);
  // An empty input passes the check and run then does nothing.
  detail::run(ctx_.get(), in, out, len);
}

}  // namespace korvalen_core::crypto::aes::ecb
