#pragma once
// DSA-SHA1 verification over the fixed I2P group, computed step by step on big integers.
// Remote destinations may still carry such keys; the router never signs with them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <openssl/types.h>

namespace korvalen_core::crypto::dsa {

inline constexpr std::size_t kPublicKeyLen = 128;
inline constexpr std::size_t kSignatureLen = 40;

// The group constants, each parsed once per process on first use.
struct DsaGroup {
  const BIGNUM* p;
  const BIGNUM* q;
  const BIGNUM* g;
  const BIGNUM* q_minus_2;  // exponent of the inverse modulo q
};
const DsaGroup& dsa_group();

class DsaPublicKey {
 public:
  // y as a big-endian integer. Nothing when the value needs more than 128 bytes.
  static std::optional<DsaPublicKey> from_bytes(std::span<const std::uint8_t> bytes);

  // y as exactly 128 big-endian bytes, zero-filled on the left.
  const std::array<std::uint8_t, kPublicKeyLen>& bytes() const noexcept { return bytes_; }
  const BIGNUM* bi() const noexcept { return bi_.get(); }

  // True when the first 40 bytes of `signature` (r then s) sign `message`; false for shorter input.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  bool operator==(const DsaPublicKey& other) const noexcept { return bytes_ == other.bytes_; }

 private:
  DsaPublicKey(std::shared_ptr<const BIGNUM> bi, const std::array<std::uint8_t, kPublicKeyLen>& bytes)
      : bi_(std::move(bi)), bytes_(bytes) {}

  std::shared_ptr<const BIGNUM> bi_;
  std::array<std::uint8_t, kPublicKeyLen> bytes_;
};

}  // namespace korvalen_core::crypto::dsa
