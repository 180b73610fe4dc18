/*
 * Encrypts a message's IV, uses the result as the CBC IV for the data, then encrypts that IV once
 * more. Both contexts belong to the calling thread, so concurrent calls need no lock. The
 * allocating form copies its inputs and hands the copies to the in-place form.
 */
#include "korvalen-core/crypto/aes/tunnel_layer.hpp"

#include <algorithm>

#include "korvalen-core/crypto/aes/evp.hpp"

namespace korvalen_core::crypto::aes {

namespace {

using detail::Direction;

// Transit hops run this once per tunnel message; per-thread contexts spare an allocation and a
// cipher setup per call. Each call rekeys them, so no key outlives the next call on the thread.
struct LayerContexts {
  // A null key and IV select only cipher and direction; the context cannot be used until rekey has
  // supplied a key.
  detail::CtxPtr ecb = detail::new_context(detail::aes_256_ecb(), Direction::Encrypt, nullptr, nullptr);
  detail::CtxPtr cbc = detail::new_context(detail::aes_256_cbc(), Direction::Encrypt, nullptr, nullptr);
};

LayerContexts& contexts() noexcept {
  thread_local LayerContexts ctxs;
  return ctxs;
}

void rekey(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const std::uint8_t* iv) noexcept {
  // The null cipher keeps the one already selected, so only key and IV change.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv) != 1) detail::invariant_failed("aes context keyed");
}

}  // namespace

void encrypt_tunnel_layer_in_place(std::span<const std::uint8_t, 32> iv_key,
                                   std::span<const std::uint8_t, 32> layer_key, std::span<std::uint8_t, 16> iv,
                                   std::span<std::uint8_t> data) noexcept {
  // Only the length is really tested here, as the two directions are equal.
  detail::check_call(data.size(), Direction::Encrypt, Direction::Encrypt);
  LayerContexts& ctxs = contexts();
  rekey(ctxs.ecb.get(), iv_key.data(), nullptr);
  detail::run(ctxs.ecb.get(), iv.data(), iv.data(), 16);
  // This reads iv, so the first ECB pass must already have replaced it.
  rekey(ctxs.cbc.get(), layer_key.data(), iv.data());
  detail::run(ctxs.cbc.get(), data.data(), data.data(), data.size());
  // The ECB context still has iv_key from the first pass and carries no chaining state, so it
  // needs no rekeying.
  detail::run(ctxs.ecb.get(), iv.data(), iv.data(), 16);
}

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> encrypt_tunnel_layer(
    std::span<const std::uint8_t, 32> iv_key, std::span<const std::uint8_t, 32> layer_key,
    std::span<const std::uint8_t, 16> iv, std::span<const std::uint8_t> data) noexcept {
  detail::check_call(data.size(), Direction::Encrypt, Direction::Encrypt);
  std::vector<std::uint8_t> out(data.begin(), data.end());
  std::vector<std::uint8_t> new_iv(iv.begin(), iv.end());
  encrypt_tunnel_layer_in_place(iv_key, layer_key, std::span<std::uint8_t, 16>(new_iv.data(), 16), out);
  return {std::move(out), std::move(new_iv)};
}

}  // namespace korvalen_core::crypto::aes
