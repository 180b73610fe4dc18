#include "korvalen-core/crypto/x25519.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace korvalen_core::crypto::detail {

namespace {

[[noreturn]] void invariant_failed(const char* what) noexcept {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

PkeyPtr private_pkey(std::span<const std::uint8_t, 32> secret) noexcept {
  // OpenSSL clamps its own copy of the scalar; the caller's bytes stay as they are.
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
}

}  // namespace

void random_secret(std::span<std::uint8_t, 32> out) noexcept {
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) invariant_failed("secure random source");
}

StaticPublicKey x25519_public(std::span<const std::uint8_t, 32> secret) noexcept {
  PkeyPtr key = private_pkey(secret);
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    invariant_failed("x25519 public key");
  }
  return StaticPublicKey(out);
}

ErrorOr<SharedSecret> x25519(std::span<const std::uint8_t, 32> secret, const StaticPublicKey& peer) noexcept {
  PkeyPtr key = private_pkey(secret);
  PkeyPtr peer_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32));
  if (!key || !peer_key) invariant_failed("x25519 keys");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) invariant_failed("x25519 context");
  SharedSecret shared;
  std::size_t len = shared.size();
  // OpenSSL refuses to derive when the peer key is of small order (all-zero result).
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    return err(Error(Error::InvalidData{}));
  }
  return shared;
}

}  // namespace korvalen_core::crypto::detail
