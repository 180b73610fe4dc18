#pragma once
// `SigningPublicKey`: a verifying key of one of the three kinds that I2P structures carry.
// Only Ed25519 keys are ever made locally; P-256 and DSA-SHA1 keys come from remote destinations.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "korvalen-core/crypto/dsa.hpp"
#include "korvalen-core/crypto/ecdsa_p256.hpp"
#include "korvalen-core/crypto/ed25519_verifying_key.hpp"
#include "korvalen-core/error/error.hpp"

namespace korvalen_core::crypto {

class SigningPublicKey {
 public:
  using Value = std::variant<Ed25519VerifyingKey, P256VerifyingKey, dsa::DsaPublicKey>;
  enum class Kind : std::uint8_t { Ed25519, P256, DsaSha1 };

  SigningPublicKey(Ed25519VerifyingKey key) : value_(std::move(key)) {}
  SigningPublicKey(P256VerifyingKey key) : value_(std::move(key)) {}
  SigningPublicKey(dsa::DsaPublicKey key) : value_(std::move(key)) {}

  // An Ed25519 key from its 32-byte encoding; nothing for another length or a non-point.
  static std::optional<SigningPublicKey> from_bytes(std::span<const std::uint8_t> bytes);
  // The same with the curve-point check left to the signature verification that must come
  // first (Ed25519VerifyingKey::from_bytes_checked_by_verify).
  static std::optional<SigningPublicKey> from_bytes_checked_by_verify(std::span<const std::uint8_t> bytes);
  // A P-256 key from x then y (64 bytes); nothing for another length or a non-point.
  static std::optional<SigningPublicKey> p256(std::span<const std::uint8_t> xy);
  // A DSA-SHA1 key from its 128-byte y field.
  static std::optional<SigningPublicKey> dsa_sha1(std::span<const std::uint8_t> y);

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Value& value() const noexcept { return value_; }

  // The key as published: 32 bytes (Ed25519), x then y (P-256), the 128-byte y (DSA-SHA1).
  std::span<const std::uint8_t> as_bytes() const noexcept;
  // 64 for Ed25519 and P-256, 40 for DSA-SHA1.
  std::size_t signature_len() const noexcept;

  // Error::InvalidData for wrong lengths, values out of range and failed P-256/DSA checks;
  // Error::Ed25519 for a failed Ed25519 check. A DSA signature may be followed by more bytes.
  ErrorOr<void> verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  bool operator==(const SigningPublicKey& other) const noexcept { return value_ == other.value_; }

 private:
  Value value_;
};

}  // namespace korvalen_core::crypto
