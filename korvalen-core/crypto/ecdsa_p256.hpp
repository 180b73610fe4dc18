#pragma once
// An ECDSA P-256 verifying key (SHA-256); the router verifies with it but never signs.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <openssl/types.h>

#include "korvalen-core/error/error.hpp"

namespace korvalen_core::crypto {

class P256VerifyingKey {
 public:
  static constexpr std::size_t kKeyLen = 64;
  static constexpr std::size_t kSignatureLen = 64;

  // From x then y (32 bytes each, big endian); nothing unless 64 bytes long and a curve point.
  static std::optional<P256VerifyingKey> from_xy(std::span<const std::uint8_t> xy);

  // x then y, as published.
  std::span<const std::uint8_t, kKeyLen> as_bytes() const noexcept {
    return std::span<const std::uint8_t, 65>(sec1_).subspan<1, kKeyLen>();
  }
  // The SEC1 uncompressed encoding: 0x04, x, y.
  std::span<const std::uint8_t, 65> sec1() const noexcept { return sec1_; }

  // InvalidData for a wrong length, r or s outside [1, n), or a failed check. High s is accepted.
  ErrorOr<void> verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  bool operator==(const P256VerifyingKey& other) const noexcept { return sec1_ == other.sec1_; }

 private:
  P256VerifyingKey(const std::array<std::uint8_t, 65>& sec1, std::shared_ptr<EVP_PKEY> key)
      : sec1_(sec1), key_(std::move(key)) {}

  std::array<std::uint8_t, 65> sec1_;
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace korvalen_core::crypto
