#pragma once
// An Ed25519 verifying key with strict verification: canonical S, canonical R and key, neither
// of small order, and [S]B - [k]A equal to R without the cofactor.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <openssl/types.h>

#include "korvalen-core/error/error.hpp"

namespace korvalen_core::crypto {

class Ed25519VerifyingKey {
 public:
  static constexpr std::size_t kKeyLen = 32;
  static constexpr std::size_t kSignatureLen = 64;

  // Nothing unless the bytes are 32 long and the canonical encoding of a curve point. Keys of
  // small order are accepted here and refused at verification.
  static std::optional<Ed25519VerifyingKey> from_bytes(std::span<const std::uint8_t> bytes);
  // The same without the curve-point check, for a key whose first use is verifying a signature
  // it must pass: verification decodes the point and fails for bytes that are not one, and it
  // refuses small order, which covers both encodings with x = 0. Nothing unless the bytes are
  // 32 long with y below p. The check is most of what building a key costs.
  static std::optional<Ed25519VerifyingKey> from_bytes_checked_by_verify(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t, kKeyLen> as_bytes() const noexcept { return bytes_; }

  // InvalidData for a signature that is not 64 bytes, Ed25519 for every failed check.
  ErrorOr<void> verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  bool operator==(const Ed25519VerifyingKey& other) const noexcept { return bytes_ == other.bytes_; }

 private:
  // The OpenSSL key for 32 bytes already checked.
  static std::optional<Ed25519VerifyingKey> wrap(std::span<const std::uint8_t> bytes);
  Ed25519VerifyingKey(const std::array<std::uint8_t, kKeyLen>& bytes, std::shared_ptr<EVP_PKEY> key)
      : bytes_(bytes), key_(std::move(key)) {}

  std::array<std::uint8_t, kKeyLen> bytes_;
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace korvalen_core::crypto
