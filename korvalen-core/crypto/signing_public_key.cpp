/*
 * Wraps three kinds of verifying key in one variant, so that callers can check signatures without
 * knowing the kind. The factories delegate validation to the concrete key type and turn its
 * failure into an empty optional. Later calls dispatch on the variant's current alternative.
 */
#include "korvalen-core/crypto/signing_public_key.hpp"

#include "korvalen-core/error/overloaded.hpp"

namespace korvalen_core::crypto {

using error::Overloaded;

std::optional<SigningPublicKey> SigningPublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  auto key = Ed25519VerifyingKey::from_bytes(bytes);
  if (!key) return std::nullopt;
  return SigningPublicKey(std::move(*key));
}

// Success here does not show that the bytes are a curve point, so the key should not be relied on
// until a signature has verified under it.
std::optional<SigningPublicKey> SigningPublicKey::from_bytes_checked_by_verify(std::span<const std::uint8_t> bytes) {
  auto key = Ed25519VerifyingKey::from_bytes_checked_by_verify(bytes);
  if (!key) return std::nullopt;
  return SigningPublicKey(std::move(*key));
}

std::optional<SigningPublicKey> SigningPublicKey::p256(std::span<const std::uint8_t> xy) {
  auto key = P256VerifyingKey::from_xy(xy);
  if (!key) return std::nullopt;
  return SigningPublicKey(std::move(*key));
}

std::optional<SigningPublicKey> SigningPublicKey::dsa_sha1(std::span<const std::uint8_t> y) {
  auto key = dsa::DsaPublicKey::from_bytes(y);
  if (!key) return std::nullopt;
  return SigningPublicKey(std::move(*key));
}

std::span<const std::uint8_t> SigningPublicKey::as_bytes() const noexcept {
  // std::visit needs one return type from all the lambdas, hence the conversion to a span of
  // dynamic length.
  return std::visit(Overloaded{
                        [](const Ed25519VerifyingKey& k) { return std::span<const std::uint8_t>(k.as_bytes()); },
                        [](const P256VerifyingKey& k) { return std::span<const std::uint8_t>(k.as_bytes()); },
                        [](const dsa::DsaPublicKey& k) { return std::span<const std::uint8_t>(k.bytes()); },
                    },
                    value_);
}

std::size_t SigningPublicKey::signature_len() const noexcept {
  // kind() is the variant's index cast to Kind, so the enumerators must stay in the order of the
  // alternatives in Value.
  return kind() == Kind::DsaSha1 ? dsa::kSignatureLen : 64;
}

ErrorOr<void> SigningPublicKey::verify(std::span<const std::uint8_t> message,
                                       std::span<const std::uint8_t> signature) const {
  // The DSA lambda names its return type because its error and Ok{} returns differ in type.
  return std::visit(Overloaded{
                        [&](const Ed25519VerifyingKey& k) { return k.verify(message, signature); },
                        [&](const P256VerifyingKey& k) { return k.verify(message, signature); },
                        [&](const dsa::DsaPublicKey& k) -> ErrorOr<void> {
                          // first() requires at least that many bytes, so the length is tested
                          // beforehand. With 48 bytes, the leading 40 are checked and the other 8
                          // ignored.
                          if (signature.size() < dsa::kSignatureLen) return err(Error(Error::InvalidData{}));
                          if (!k.verify(message, signature.first(dsa::kSignatureLen))) {
                            return err(Error(Error::InvalidData{}));
                          }
                          return Ok{};
                        },
                    },
                    value_);
}

}  // namespace korvalen_core::crypto
