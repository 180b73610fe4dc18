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

}  // namespace

void random_secret(std::span<std::uint8_t, 32> out) noexcept {
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) invariant_failed("secure random source");
}

namespace {

EVP_PKEY* import_secret(std::span<const std::uint8_t, 32> secret) noexcept {
  // OpenSSL clamps its own copy of the scalar (and wipes it when the key is freed); the caller's
  // bytes stay as they are. The import computes the public key.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  if (!key) invariant_failed("x25519 private key");
  return key;
}

StaticPublicKey public_of(const EVP_PKEY* key) noexcept {
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size()) {
    invariant_failed("x25519 public key");
  }
  return StaticPublicKey(out);
}

}  // namespace

ImportedX25519Key::ImportedX25519Key(std::span<const std::uint8_t, 32> secret) noexcept
    : key_(import_secret(secret)), public_(public_of(key_)) {}

ImportedX25519Key::ImportedX25519Key(const ImportedX25519Key& other) noexcept
    : key_(other.key_), public_(other.public_) {
  if (EVP_PKEY_up_ref(key_) != 1) invariant_failed("x25519 key reference");
}

ImportedX25519Key& ImportedX25519Key::operator=(const ImportedX25519Key& other) noexcept {
  if (this != &other) {
    if (EVP_PKEY_up_ref(other.key_) != 1) invariant_failed("x25519 key reference");
    EVP_PKEY_free(key_);
    key_ = other.key_;
    public_ = other.public_;
  }
  return *this;
}

ImportedX25519Key::~ImportedX25519Key() { EVP_PKEY_free(key_); }

ErrorOr<SharedSecret> ImportedX25519Key::diffie_hellman(const StaticPublicKey& peer) const noexcept {
  PkeyPtr peer_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32));
  if (!peer_key) invariant_failed("x25519 peer key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_, nullptr));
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
