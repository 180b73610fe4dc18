/*
 * Runs X25519 through OpenSSL's EVP interface: the raw secret becomes a key object, and from it
 * come both the public key and the secret shared with the peer. A refused import, a failed call or
 * an unexpected length ends in an empty optional, and the unique_ptr deleters release the OpenSSL
 * objects on each path.
 */
#include "korvalen-core/destination/publisher/ephemeral_agreement.hpp"

#include <memory>

#include <openssl/evp.h>

namespace korvalen_core::destination::publisher {

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
}  // namespace

std::optional<EphemeralAgreement> ephemeral_agreement(std::span<const std::uint8_t, 32> secret,
                                                      const crypto::StaticPublicKey& peer) noexcept {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32));
  if (!key || !peer_key) return std::nullopt;
  std::array<std::uint8_t, 32> public_bytes{};
  // In-out: holds the buffer's capacity going in and the bytes written coming out, hence the check
  // after the call.
  std::size_t len = public_bytes.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_bytes.data(), &len) != 1 || len != public_bytes.size()) {
    return std::nullopt;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The derive below writes straight into out.shared, so no plain copy of the shared secret is
  // made here.
  EphemeralAgreement out{crypto::StaticPublicKey(public_bytes), {}};
  len = 32;
  // OpenSSL refuses a peer key of small order (an all-zero result).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.shared.span().data(), &len) != 1 || len != 32) {
    return std::nullopt;
  }
  return out;
}

}  // namespace korvalen_core::destination::publisher
