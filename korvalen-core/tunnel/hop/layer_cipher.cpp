#include "korvalen-core/tunnel/hop/layer_cipher.hpp"

#include <cstring>

namespace korvalen_core::tunnel::hop {

namespace detail = crypto::aes::detail;

namespace {
// `out` ^= `in`, eight bytes at a time (both are whole 16-byte blocks).
void xor_words(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) noexcept {
  for (std::size_t i = 0; i < out.size(); i += 8) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, out.data() + i, 8);
    std::memcpy(&b, in.data() + i, 8);
    a ^= b;
    std::memcpy(out.data() + i, &a, 8);
  }
}
}  // namespace

LayerDecryptor::LayerDecryptor(const TunnelKeys& keys) noexcept
    : iv_cipher_(detail::new_context(detail::aes_256_ecb(), detail::Direction::Decrypt, keys.iv_key.data(), nullptr)),
      layer_cipher_(
          detail::new_context(detail::aes_256_ecb(), detail::Direction::Decrypt, keys.layer_key.data(), nullptr)) {}

void LayerDecryptor::remove_layer(std::span<std::uint8_t, 16> iv, std::span<std::uint8_t> data) noexcept {
  detail::check_call(data.size(), detail::Direction::Decrypt, detail::Direction::Decrypt);
  if (data.size() > kMaxLayerLen) detail::invariant_failed("tunnel data to fit a layer");
  detail::run(iv_cipher_.get(), iv.data(), iv.data(), 16);
  // CBC decryption as block decryption chained by XOR: each plaintext block is the decrypted
  // block XOR the ciphertext block before it (the IV for the first). Keyed once, no re-init.
  std::copy(data.begin(), data.end(), previous_.begin());
  detail::run(layer_cipher_.get(), data.data(), data.data(), data.size());
  xor_words(data.first(16), iv);
  xor_words(data.subspan(16), std::span<const std::uint8_t>(previous_).first(data.size() - 16));
  detail::run(iv_cipher_.get(), iv.data(), iv.data(), 16);
}

namespace {
const EVP_MD* fetched_sha256() noexcept {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) detail::invariant_failed("sha256 to exist");
  return md;
}
}  // namespace

ChecksumHasher::ChecksumHasher() noexcept : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) detail::invariant_failed("digest context allocated");
}

std::array<std::uint8_t, 32> ChecksumHasher::digest(std::span<const std::uint8_t> data) noexcept {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx_.get(), fetched_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1) {
    detail::invariant_failed("sha256 to succeed");
  }
  return out;
}

}  // namespace korvalen_core::tunnel::hop
