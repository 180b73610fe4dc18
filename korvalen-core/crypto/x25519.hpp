#pragma once
// X25519 (RFC 7748) keys. Secrets are kept exactly as drawn or loaded; every scalar
// multiplication clamps a copy. A peer key of small order gives an all-zero shared secret, which
// is refused as InvalidData so that no caller can key a cipher with it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/error/error.hpp"

// OpenSSL's EVP_PKEY, declared here so that callers need not include OpenSSL.
struct evp_pkey_st;

namespace korvalen_core::crypto {

using SharedSecret = SecretBytes<32>;

// The 32-byte little-endian u-coordinate. Any 32 bytes are accepted.
class StaticPublicKey {
 public:
  explicit StaticPublicKey(std::span<const std::uint8_t, 32> bytes) noexcept {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  std::span<const std::uint8_t, 32> bytes() const noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::vector<std::uint8_t> to_vec() const { return {bytes_.begin(), bytes_.end()}; }
  bool operator==(const StaticPublicKey&) const = default;

 private:
  std::array<std::uint8_t, 32> bytes_;
};

namespace detail {

void random_secret(std::span<std::uint8_t, 32> out) noexcept;

// A secret imported into OpenSSL once, with the public key computed at the import; copies share
// the imported key. Importing costs a scalar multiplication, so a key that is used for several
// agreements, or whose public key is asked for, must not import it again each time.
class ImportedX25519Key {
 public:
  explicit ImportedX25519Key(std::span<const std::uint8_t, 32> secret) noexcept;
  ImportedX25519Key(const ImportedX25519Key& other) noexcept;
  ImportedX25519Key& operator=(const ImportedX25519Key& other) noexcept;
  ~ImportedX25519Key();

  const StaticPublicKey& public_key() const noexcept { return public_; }
  ErrorOr<SharedSecret> diffie_hellman(const StaticPublicKey& peer) const noexcept;

 private:
  evp_pkey_st* key_;  // EVP_PKEY
  StaticPublicKey public_;
};

// Both private key types share this representation; the tag keeps them apart.
template <class Tag>
class X25519Secret {
 public:
  explicit X25519Secret(std::span<const std::uint8_t, 32> bytes) noexcept : secret_(bytes), key_(secret_.span()) {}

  // 32 bytes from the operating system's secure random source, not clamped.
  static X25519Secret random() noexcept {
    SecretBytes<32> bytes;
    random_secret(bytes.span());
    return X25519Secret(bytes.span());
  }
  // 32 bytes drawn from `fill`, not clamped.
  static X25519Secret random(RandomFill fill) noexcept {
    SecretBytes<32> bytes;
    fill(bytes.span());
    return X25519Secret(bytes.span());
  }

  std::span<const std::uint8_t, 32> bytes() const noexcept { return secret_.span(); }
  StaticPublicKey public_key() const noexcept { return key_.public_key(); }
  // Fails with InvalidData when the result is all zeros (a peer key of small order).
  ErrorOr<SharedSecret> diffie_hellman(const StaticPublicKey& peer) const noexcept {
    return key_.diffie_hellman(peer);
  }

 private:
  SecretBytes<32> secret_;
  ImportedX25519Key key_;
};

struct StaticTag {};
struct EphemeralTag {};

}  // namespace detail

// Long-lived keys: the router's static key, the transports' static keys, destination keys.
using StaticPrivateKey = detail::X25519Secret<detail::StaticTag>;
// One key agreement only; dropped once it is done.
using EphemeralPrivateKey = detail::X25519Secret<detail::EphemeralTag>;

}  // namespace korvalen_core::crypto
