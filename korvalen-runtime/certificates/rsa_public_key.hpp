#pragma once
// An RSA public key taken from a signer's X.509 certificate, used to check SU3 signatures
// (PKCS#1 v1.5 with SHA-512).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvalen-core/error/result.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace korvalen_runtime::certificates {

class RsaPublicKey {
 public:
  // The largest modulus accepted, in bits.
  static constexpr int kMaxBits = 4096;

  // The subject key of one PEM-encoded X.509 certificate; nothing when the text or the
  // certificate does not parse, the key is not RSA, or it is larger than kMaxBits.
  static std::optional<RsaPublicKey> from_certificate_pem(std::string_view pem);

  // Checks `signature` (a big-endian number) over `data`. The error is a human-readable reason.
  korvalen_core::Result<void, std::string> verify_sha512(std::span<const std::uint8_t> data,
                                                         std::span<const std::uint8_t> signature) const;

  int bits() const noexcept;

 private:
  explicit RsaPublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace korvalen_runtime::certificates
