#pragma once
// `RouterIdentity`: the 391-byte identity of a router (X25519 static key, Ed25519 verifying key,
// KEY certificate with signing type 7 and crypto type 4). The padding read from the wire is kept
// and written back unchanged, so the identity hash survives a round trip.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/signing_public_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/primitives/parsed.hpp"
#include "korvalen-core/primitives/router_id.hpp"

namespace korvalen_core::primitives {

class RouterIdentity {
 public:
  static constexpr std::size_t kSerializedLen = 391;
  static constexpr std::size_t kPaddingLen = 320;
  using Padding = std::array<std::uint8_t, kPaddingLen>;

  // One identity from the front of `input` and the bytes after it.
  static std::optional<Parsed<RouterIdentity>> parse(std::span<const std::uint8_t> input);
  // The same for the identity at the head of a structure that it signs, whose signature the
  // caller verifies before anything else uses the identity: the verifying key's curve-point
  // check is left to that verification (SigningPublicKey::from_bytes_checked_by_verify).
  static std::optional<Parsed<RouterIdentity>> parse_signed(std::span<const std::uint8_t> input);
  // The local identity, with fresh random padding from `fill` (router code passes its
  // runtime's; the default is the operating system's secure source).
  static RouterIdentity from_keys(const crypto::StaticPrivateKey& static_key,
                                  const crypto::SigningPrivateKey& signing_key,
                                  crypto::RandomFill fill = nullptr);

  std::vector<std::uint8_t> serialize() const;
  void serialize_into(std::vector<std::uint8_t>& out) const;

  // SHA-256 of the 391 serialized bytes.
  std::span<const std::uint8_t, 32> hash() const noexcept { return *identity_hash_; }
  const RouterId& id() const noexcept { return router_id_; }
  const crypto::StaticPublicKey& static_key() const noexcept { return static_key_; }
  const crypto::SigningPublicKey& signing_key() const noexcept { return signing_key_; }
  std::span<const std::uint8_t, kPaddingLen> padding() const noexcept { return *padding_; }

  bool operator==(const RouterIdentity& other) const noexcept { return *identity_hash_ == *other.identity_hash_; }

 private:
  static std::optional<Parsed<RouterIdentity>> parse_with(std::span<const std::uint8_t> input,
                                                          bool key_checked_by_verify);
  RouterIdentity(crypto::StaticPublicKey static_key, crypto::SigningPublicKey signing_key,
                 std::shared_ptr<const Padding> padding, std::shared_ptr<const crypto::Sha256Digest> hash)
      : static_key_(static_key),
        signing_key_(std::move(signing_key)),
        padding_(std::move(padding)),
        identity_hash_(std::move(hash)),
        router_id_(RouterId::from(*identity_hash_)) {}

  crypto::StaticPublicKey static_key_;
  crypto::SigningPublicKey signing_key_;
  std::shared_ptr<const Padding> padding_;
  std::shared_ptr<const crypto::Sha256Digest> identity_hash_;
  RouterId router_id_;
};

}  // namespace korvalen_core::primitives
