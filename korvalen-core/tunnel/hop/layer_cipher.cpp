#include "korvalen-core/tunnel/hop/layer_cipher.hpp"

namespace korvalen_core::tunnel::hop {

namespace detail = crypto::aes::detail;

LayerDecryptor::LayerDecryptor(const TunnelKeys& keys) noexcept
    : iv_cipher_(detail::new_context(detail::aes_256_ecb(), detail::Direction::Decrypt, keys.iv_key.data(), nullptr)),
      layer_cipher_(
          detail::new_context(detail::aes_256_cbc(), detail::Direction::Decrypt, keys.layer_key.data(), nullptr)) {}

void LayerDecryptor::remove_layer(std::span<std::uint8_t, 16> iv, std::span<std::uint8_t> data) noexcept {
  detail::check_call(data.size(), detail::Direction::Decrypt, detail::Direction::Decrypt);
  detail::run(iv_cipher_.get(), iv.data(), iv.data(), 16);
  // A fresh chain for every message: only the IV changes, the expanded key stays.
  if (EVP_CipherInit_ex(layer_cipher_.get(), nullptr, nullptr, nullptr, iv.data(), 0) != 1) {
    detail::invariant_failed("to set the IV");
  }
  detail::run(layer_cipher_.get(), data.data(), data.data(), data.size());
  detail::run(iv_cipher_.get(), iv.data(), iv.data(), 16);
}

}  // namespace korvalen_core::tunnel::hop
