#pragma once
// `SigningPrivateKey`: the router's Ed25519 signing key (the only kind it signs with). The
// 32-byte seed is wiped when the last copy dies and never leaves the process except through
// `seed()`, for writing the key file.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <openssl/types.h>

#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/crypto/signing_public_key.hpp"

namespace korvalen_core::crypto {

class SigningPrivateKey {
 public:
  static constexpr std::size_t kSeedLen = 32;
  static constexpr std::size_t kSignatureLen = 64;

  // Nothing unless exactly 32 bytes.
  static std::optional<SigningPrivateKey> from_bytes(std::span<const std::uint8_t> seed);
  // A fresh seed from the operating system's secure random source.
  static SigningPrivateKey random();
  // A fresh seed drawn from `fill`.
  static SigningPrivateKey random(RandomFill fill);

  // The verifying key, of kind Ed25519.
  const SigningPublicKey& public_key() const noexcept { return public_; }
  // The RFC 8032 signature of the whole message (deterministic, 64 bytes).
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;

  const SecretBytes<kSeedLen>& seed() const noexcept { return seed_; }

 private:
  SigningPrivateKey(const SecretBytes<kSeedLen>& seed, std::shared_ptr<EVP_PKEY> key, SigningPublicKey public_key)
      : seed_(seed), key_(std::move(key)), public_(std::move(public_key)) {}

  SecretBytes<kSeedLen> seed_;
  std::shared_ptr<EVP_PKEY> key_;  // OpenSSL wipes its copy of the seed when freeing it
  SigningPublicKey public_;
};

}  // namespace korvalen_core::crypto
