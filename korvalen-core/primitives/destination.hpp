#pragma once
// `Destination`: the public identity of a client endpoint. Three kinds are read: a NULL
// certificate with a DSA-SHA1 key (387 bytes), and a KEY certificate with an ECDSA-P256 or
// Ed25519 key (391 bytes). The public-key area is carried and hashed, never interpreted.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/crypto/signing_public_key.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/primitives/parsed.hpp"

namespace korvalen_core::primitives {

class Destination {
 public:
  static constexpr std::size_t kNullCertificateLen = 387;
  static constexpr std::size_t kKeyCertificateLen = 391;

  // One destination from the front of `input` and the bytes after it.
  static std::optional<Parsed<Destination>> parse(std::span<const std::uint8_t> input);
  // A new 391-byte destination around an Ed25519 verifying key, with random padding from
  // `fill` (router code passes its runtime's; the default is the operating system's source).
  static Destination from_verifying_key(const crypto::SigningPublicKey& key, crypto::RandomFill fill = nullptr);

  const DestinationId& id() const noexcept { return destination_id_; }
  std::shared_ptr<const std::vector<std::uint8_t>> serialized() const noexcept { return serialized_; }
  std::span<const std::uint8_t> serialized_bytes() const noexcept { return *serialized_; }
  std::size_t serialized_len() const noexcept {
    return verifying_key_.kind() == crypto::SigningPublicKey::Kind::DsaSha1 ? kNullCertificateLen
                                                                             : kKeyCertificateLen;
  }
  const crypto::SigningPublicKey& verifying_key() const noexcept { return verifying_key_; }
  std::span<const std::uint8_t, 32> identity_hash() const noexcept { return *identity_hash_; }

  bool operator==(const Destination& other) const noexcept { return *serialized_ == *other.serialized_; }

 private:
  Destination(std::shared_ptr<const std::vector<std::uint8_t>> serialized, crypto::SigningPublicKey key);

  std::shared_ptr<const crypto::Sha256Digest> identity_hash_;
  DestinationId destination_id_;
  std::shared_ptr<const std::vector<std::uint8_t>> serialized_;
  crypto::SigningPublicKey verifying_key_;
};

}  // namespace korvalen_core::primitives
