#pragma once
// The inverse of one hop's tunnel layer, as the creator of a tunnel applies it: its outbound
// gateway removes every hop's layer in advance, its inbound endpoint removes the layers the
// hops added.
//   iv = ECB-decrypt(iv_key, iv); data = CBC-decrypt(layer_key, iv, data); iv = ECB-decrypt(iv_key, iv)
// Both keys are expanded once per hop, so each message costs only the block operations.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "korvalen-core/crypto/aes/evp.hpp"
#include "korvalen-core/tunnel/tunnel_keys.hpp"

namespace korvalen_core::tunnel::hop {

class LayerDecryptor {
 public:
  explicit LayerDecryptor(const TunnelKeys& keys) noexcept;

  // `data` must be whole blocks (1,008 bytes in tunnel messages).
  void remove_layer(std::span<std::uint8_t, 16> iv, std::span<std::uint8_t> data) noexcept;

 private:
  static constexpr std::size_t kMaxLayerLen = 1008;
  crypto::aes::detail::CtxPtr iv_cipher_;
  crypto::aes::detail::CtxPtr layer_cipher_;
  std::array<std::uint8_t, kMaxLayerLen> previous_{};
};

// SHA-256 over one contiguous buffer with a digest fetched once and a context kept between
// messages: the one-shot calls look the digest up by name every time.
class ChecksumHasher {
 public:
  ChecksumHasher() noexcept;
  std::array<std::uint8_t, 32> digest(std::span<const std::uint8_t> data) noexcept;

 private:
  struct CtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx_;
};

}  // namespace korvalen_core::tunnel::hop
