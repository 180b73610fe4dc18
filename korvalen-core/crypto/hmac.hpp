#pragma once
// HMAC-SHA256 (RFC 2104) with a reusable keyed state: the key is absorbed once into the inner and
// outer hash states, and each MAC afterwards starts from copies of them. Key schedules that
// derive thousands of values under one key (HKDF expansion, tag chains) pay the key only once.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include <openssl/sha.h>

#include "korvalen-core/crypto/hash.hpp"

namespace korvalen_core::crypto {

class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key) noexcept;
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = default;
  HmacSha256& operator=(const HmacSha256&) = default;

  // Replaces the key; the running message, if any, is discarded.
  void rekey(std::span<const std::uint8_t> key) noexcept;

  HmacSha256& update(std::span<const std::uint8_t> data) noexcept;
  // Writes the MAC of everything passed to update() since the last finalize (or since keying)
  // and starts the next message under the same key.
  void finalize(std::span<std::uint8_t, 32> out) noexcept;
  Sha256Digest finalize() noexcept;

  // One MAC of the concatenation of the pieces under the current key.
  void mac(std::initializer_list<std::span<const std::uint8_t>> pieces, std::span<std::uint8_t, 32> out) noexcept;

 private:
  SHA256_CTX inner_keyed_;
  SHA256_CTX outer_keyed_;
  SHA256_CTX running_;
};

// One-shot HMAC-SHA256.
void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::span<std::uint8_t, 32> out) noexcept;
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) noexcept;

}  // namespace korvalen_core::crypto
