#include "korvalen-core/crypto/x25519.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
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

// Building a key by algorithm name looks the algorithm up and makes a context every time, which
// costs about as much as the agreement itself; each thread keeps one context ready for making
// X25519 keys from their bytes, and falls back to the lookup if it cannot have one.
EVP_PKEY_CTX* key_maker() noexcept {
  thread_local const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> maker = [] {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) != 1) ctx.reset();
    return ctx;
  }();
  return maker.get();
}

// One key from `bytes` under the parameter `name`; null when the ready context refuses it.
EVP_PKEY* key_from_data(const char* name, std::span<const std::uint8_t, 32> bytes, int selection) noexcept {
  EVP_PKEY_CTX* maker = key_maker();
  if (maker == nullptr) return nullptr;
  // The parameter only points at the bytes; OpenSSL copies them into the key.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(maker, &key, selection, params) != 1) return nullptr;
  return key;
}

EVP_PKEY* import_secret(std::span<const std::uint8_t, 32> secret) noexcept {
  // OpenSSL clamps its own copy of the scalar (and wipes it when the key is freed); the caller's
  // bytes stay as they are. The import computes the public key.
  EVP_PKEY* key = key_from_data(OSSL_PKEY_PARAM_PRIV_KEY, secret, EVP_PKEY_KEYPAIR);
  if (!key) key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  if (!key) invariant_failed("x25519 private key");
  return key;
}

EVP_PKEY* import_peer(const StaticPublicKey& peer) noexcept {
  EVP_PKEY* key = key_from_data(OSSL_PKEY_PARAM_PUB_KEY, peer.bytes(), EVP_PKEY_PUBLIC_KEY);
  if (!key) key = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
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
  PkeyPtr peer_key(import_peer(peer));
  if (!peer_key) invariant_failed("x25519 peer key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) invariant_failed("x25519 context");
  SharedSecret shared;
  std::size_t len = shared.size();
  // Every 32 bytes are an X25519 public key, so the peer is not checked first (the check builds
  // a context of its own, by name, for nothing); OpenSSL refuses to derive when the peer key is
  // of small order (all-zero result).
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer_key.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    return err(Error(Error::InvalidData{}));
  }
  return shared;
}

}  // namespace korvalen_core::crypto::detail
