#pragma once
// HKDF-SHA256 (RFC 5869) in the two forms the protocols use: one or two 32-byte outputs.
//   PRK = HMAC(salt, ikm); T1 = HMAC(PRK, info || 0x01); T2 = HMAC(PRK, T1 || info || 0x02)
// Empty input key material and empty info are allowed. Nothing here touches the heap, and the
// PRK-keyed MAC state is shared by both outputs.

#include <cstdint>
#include <span>
#include <utility>

#include "korvalen-core/crypto/hmac.hpp"
#include "korvalen-core/crypto/secret.hpp"

namespace korvalen_core::crypto::hkdf {

using Key = SecretBytes<32>;

void derive(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
            std::span<const std::uint8_t> info, std::span<std::uint8_t, 32> out1) noexcept;
void derive_pair(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t, 32> out1,
                 std::span<std::uint8_t, 32> out2) noexcept;

Key derive(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
           std::span<const std::uint8_t> info = {}) noexcept;
std::pair<Key, Key> derive_pair(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                std::span<const std::uint8_t> info = {}) noexcept;

// Many derivations under one salt: the salt-keyed MAC state is built once and reused.
class Hkdf {
 public:
  explicit Hkdf(std::span<const std::uint8_t> salt) noexcept : extract_(salt) {}

  void derive(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
              std::span<std::uint8_t, 32> out1) noexcept;
  void derive_pair(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
                   std::span<std::uint8_t, 32> out1, std::span<std::uint8_t, 32> out2) noexcept;

 private:
  HmacSha256 extract_;
};

}  // namespace korvalen_core::crypto::hkdf
