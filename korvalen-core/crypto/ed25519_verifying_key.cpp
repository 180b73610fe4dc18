/*
 * Turns 32 raw bytes into an Ed25519 public key and checks signatures against it, with encoding
 * checks of its own placed before OpenSSL's verification equation. Both factories validate the
 * bytes to a different depth, then share one private step that pairs a copy of the encoding with
 * an OpenSSL key. Verification reads both: the copy for the small-order test, the OpenSSL key for
 * the equation.
 */
#include "korvalen-core/crypto/ed25519_verifying_key.hpp"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "korvalen-core/crypto/ed25519_checks.hpp"
#include "korvalen-core/crypto/openssl_ptr.hpp"

namespace korvalen_core::crypto {

namespace {

// Building a key by algorithm name looks the algorithm up and makes a context every time, half
// of what a key costs; each thread keeps one context ready for making Ed25519 public keys.
EVP_PKEY_CTX* public_key_maker() {
  // A failed setup leaves a null pointer that stays for the life of the thread, so each later call
  // on that thread takes the raw-key route below.
  thread_local const detail::EvpPkeyCtxPtr maker = [] {
    detail::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr));
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) != 1) ctx.reset();
    return ctx;
  }();
  return maker.get();
}

EVP_PKEY* make_public_key(std::span<const std::uint8_t, Ed25519VerifyingKey::kKeyLen> bytes) {
  if (EVP_PKEY_CTX* maker = public_key_maker()) {
    // OSSL_PARAM wants a non-const buffer, so the input is copied rather than cast.
    std::array<std::uint8_t, Ed25519VerifyingKey::kKeyLen> copy;
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(maker, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) return key;
  }
  return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size());
}

}  // namespace

std::optional<Ed25519VerifyingKey> Ed25519VerifyingKey::from_bytes(std::span<const std::uint8_t> bytes) {
  // The length test must come first: first<kKeyLen>() on a shorter span is undefined behaviour.
  if (bytes.size() != kKeyLen || !ed25519::is_canonical_point(bytes.first<kKeyLen>())) return std::nullopt;
  return wrap(bytes);
}

std::optional<Ed25519VerifyingKey> Ed25519VerifyingKey::from_bytes_checked_by_verify(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kKeyLen || !ed25519::has_canonical_y(bytes.first<kKeyLen>())) return std::nullopt;
  return wrap(bytes);
}

std::optional<Ed25519VerifyingKey> Ed25519VerifyingKey::wrap(std::span<const std::uint8_t> bytes) {
  EVP_PKEY* raw = make_public_key(bytes.first<kKeyLen>());
  if (raw == nullptr) return std::nullopt;
  std::array<std::uint8_t, kKeyLen> copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return Ed25519VerifyingKey(copy, detail::share_pkey(raw));
}

ErrorOr<void> Ed25519VerifyingKey::verify(std::span<const std::uint8_t> message,
                                          std::span<const std::uint8_t> signature) const {
  if (signature.size() != kSignatureLen) return err(Error(Error::InvalidData{}));
  const auto r = signature.first<32>();
  const auto s = signature.subspan<32, 32>();
  // S and S + L satisfy the same equation, so without this range check one signature could be
  // rewritten into a second valid one.
  if (!ed25519::is_canonical_scalar(s)) return err(Error::ed25519("signature error: non-canonical scalar S"));
  // R off the curve cannot equal the encoding computed below, so the cheap part of the
  // canonical check suffices here.
  if (!ed25519::has_canonical_y(r)) return err(Error::ed25519("signature error: R is not a canonical point"));
  if (ed25519::is_small_order(r)) return err(Error::ed25519("signature error: R is of small order"));
  // With a key A of small order, [k]A takes at most eight values, so one signature could hold for
  // many messages.
  if (ed25519::is_small_order(bytes_)) return err(Error::ed25519("signature error: public key is of small order"));

  detail::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing; for the same reason the
  // message goes in whole, in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    return err(Error::ed25519("signature error: verifier unavailable"));
  }
  // Only 1 means success; a mismatch and an internal error both end here as a failure.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    return err(Error::ed25519("signature error: verification equation failed"));
  }
  return Ok{};
}

}  // namespace korvalen_core::crypto
