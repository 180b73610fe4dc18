/*
 * Turns wire bytes into a destination and builds new ones around a signing key. Both paths end in
 * the private constructor, which hashes the exact serialized bytes and derives the id from that
 * hash. Parsing picks the key's place and the total length from the certificate, and any form it
 * does not support yields nothing.
 */
#include "korvalen-core/primitives/destination.hpp"

#include "korvalen-core/primitives/secure_random.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-base/log/limited.hpp"

namespace korvalen_core::primitives {

namespace {

constexpr const char* kTarget = "korvalen::primitives";
constexpr std::uint8_t kNullCertificate = 0;
constexpr std::uint8_t kKeyCertificate = 5;
constexpr std::uint16_t kP256Kind = 1;
constexpr std::uint16_t kEd25519Kind = 7;

}  // namespace

// The hash must be taken before `serialized` is moved from, and the id needs the hash. Members
// initialize in the order the header declares them, so that order must stay.
Destination::Destination(std::shared_ptr<const std::vector<std::uint8_t>> serialized, crypto::SigningPublicKey key)
    : identity_hash_(std::make_shared<const crypto::Sha256Digest>(crypto::sha256(*serialized))),
      destination_id_(DestinationId::from(*identity_hash_)),
      serialized_(std::move(serialized)),
      verifying_key_(std::move(key)) {}

std::optional<Parsed<Destination>> Destination::parse(std::span<const std::uint8_t> input) {
  if (input.size() < kNullCertificateLen) {
    KLOG_WARN_LIMITED(kTarget, "not enough bytes in destination", KV("serialized_len", input.size()));
    return std::nullopt;
  }
  // The certificate follows 384 bytes of key area. Signing keys sit against the end of that area:
  // 256 + 128, 320 + 64 and 352 + 32 all give 384.
  const std::uint8_t certificate_kind = input[384];
  const std::uint16_t certificate_len = wire::load_be16(&input[385]);
  std::optional<crypto::SigningPublicKey> key;
  std::size_t len = 0;
  if (certificate_kind == kNullCertificate) {
    key = crypto::SigningPublicKey::dsa_sha1(input.subspan(256, 128));
    len = kNullCertificateLen;
  } else if (certificate_kind == kKeyCertificate && certificate_len == 4) {
    if (input.size() < kKeyCertificateLen) return std::nullopt;
    const std::uint16_t key_kind = wire::load_be16(&input[387]);
    if (key_kind == kP256Kind) {
      key = crypto::SigningPublicKey::p256(input.subspan(320, 64));
    } else if (key_kind == kEd25519Kind) {
      key = crypto::SigningPublicKey::from_bytes(input.subspan(352, 32));
    } else {
      KLOG_WARN_LIMITED(kTarget, "unsupported key kind for destination", KV("key_kind", key_kind));
      return std::nullopt;
    }
    len = kKeyCertificateLen;
  } else {
    KLOG_DEBUG(kTarget, "unsupported certificate type for destination", KV("certificate_kind", certificate_kind),
               KV("certificate_len", certificate_len));
    return std::nullopt;
  }
  if (!key) return std::nullopt;
  // The destination owns a copy of its bytes, but the returned rest still points into `input`.
  auto serialized = std::make_shared<const std::vector<std::uint8_t>>(input.begin(), input.begin() + len);
  return Parsed<Destination>{Destination(std::move(serialized), std::move(*key)), input.subspan(len)};
}

Destination Destination::from_verifying_key(const crypto::SigningPublicKey& key, crypto::RandomFill fill) {
  // 352 random bytes and a 32-byte key fill the 384, and the 7 certificate bytes make 391. The key
  // must be Ed25519, as that kind is written whatever is passed.
  std::vector<std::uint8_t> bytes(352);
  (fill != nullptr ? fill : fill_secure_random)(bytes);
  bytes.reserve(kKeyCertificateLen);
  wire::put_bytes(bytes, key.as_bytes());
  wire::put_u8(bytes, kKeyCertificate);
  wire::put_be16(bytes, 4);
  wire::put_be16(bytes, kEd25519Kind);
  wire::put_be16(bytes, 0);
  return Destination(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), key);
}

}  // namespace korvalen_core::primitives
