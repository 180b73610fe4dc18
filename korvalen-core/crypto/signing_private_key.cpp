/*
 * Builds an Ed25519 key pair from a 32-byte seed and signs with it. Both random() forms fill a
 * seed and go through from_bytes(), which reports failure as an empty optional; random() and
 * sign() abort instead, as their return types have no room for an error.
 */
#include "korvalen-core/crypto/signing_private_key.hpp"

#include <array>
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#include "korvalen-core/crypto/openssl_ptr.hpp"

namespace korvalen_core::crypto {

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

std::optional<SigningPrivateKey> SigningPrivateKey::from_bytes(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedLen) return std::nullopt;
  const SecretBytes<kSeedLen> secret(seed.first<kSeedLen>());
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), kSeedLen);
  if (raw == nullptr) return std::nullopt;
  // From here the shared pointer owns the OpenSSL key, so the early returns below free it.
  auto key = detail::share_pkey(raw);

  std::array<std::uint8_t, 32> public_bytes{};
  std::size_t public_len = public_bytes.size();
  // public_len carries the buffer size in and the written length out. The public half is computed
  // from the seed, so the two cannot disagree.
  if (EVP_PKEY_get_raw_public_key(key.get(), public_bytes.data(), &public_len) != 1 || public_len != 32) {
    return std::nullopt;
  }
  auto public_key = Ed25519VerifyingKey::from_bytes(public_bytes);
  if (!public_key) return std::nullopt;
  return SigningPrivateKey(secret, std::move(key), SigningPublicKey(std::move(*public_key)));
}

SigningPrivateKey SigningPrivateKey::random() {
  SecretBytes<kSeedLen> seed;
  // OpenSSL returns 1 only on success; any other result must not yield a key from the zero-filled
  // seed.
  if (RAND_priv_bytes(seed.data(), static_cast<int>(kSeedLen)) != 1) fail("secure random source failed");
  auto key = from_bytes(seed.span());
  if (!key) fail("signature operation failed");
  return std::move(*key);
}

SigningPrivateKey SigningPrivateKey::random(RandomFill fill) {
  SecretBytes<kSeedLen> seed;
  fill(seed.span());
  auto key = from_bytes(seed.span());
  if (!key) fail("signature operation failed");
  return std::move(*key);
}

std::vector<std::uint8_t> SigningPrivateKey::sign(std::span<const std::uint8_t> message) const {
  std::vector<std::uint8_t> signature(kSignatureLen);
  std::size_t len = signature.size();
  detail::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so no digest is named, and OpenSSL offers it only through the
  // one-shot call that takes the whole message.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 ||
      len != kSignatureLen) {
    fail("signature operation failed");
  }
  return signature;
}

}  // namespace korvalen_core::crypto
