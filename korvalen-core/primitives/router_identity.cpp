/*
 * Reads, creates and writes the 391-byte router identity. Parsing checks the length, the
 * certificate and both key kinds before it builds the keys, then hashes the bytes as received.
 * Creating an identity fills the padding, lays the fields out with write_identity and hashes that.
 * Serialization uses write_identity too, so its field order and the offsets in parse_with have to
 * change together.
 */
#include "korvalen-core/primitives/router_identity.hpp"

#include <algorithm>

#include "korvalen-core/primitives/secure_random.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-base/log/limited.hpp"

namespace korvalen_core::primitives {

namespace {

constexpr const char* kTarget = "korvalen::primitives";
constexpr std::uint8_t kKeyCertificate = 5;
constexpr std::uint16_t kKeyCertificateLen = 4;
constexpr std::uint16_t kEd25519Kind = 7;
constexpr std::uint16_t kX25519Kind = 4;
// 32 bytes of static key and 320 of padding put the signing key at 352. Its 32 bytes end at 384,
// where the certificate starts: 1 type byte, 2 length bytes and 4 bytes of key kinds bring the
// total to 391.
constexpr std::size_t kSigningKeyOffset = 352;
constexpr std::size_t kCertificateOffset = 384;

// Appends after whatever out already holds. The signing kind goes before the crypto kind, which is
// why parse_with finds them at 387 and 389.
void write_identity(std::vector<std::uint8_t>& out, const crypto::StaticPublicKey& static_key,
                    std::span<const std::uint8_t> padding, std::span<const std::uint8_t> signing_key) {
  wire::put_bytes(out, static_key.bytes());
  wire::put_bytes(out, padding);
  wire::put_bytes(out, signing_key);
  wire::put_u8(out, kKeyCertificate);
  wire::put_be16(out, kKeyCertificateLen);
  wire::put_be16(out, kEd25519Kind);
  wire::put_be16(out, kX25519Kind);
}

}  // namespace

std::optional<Parsed<RouterIdentity>> RouterIdentity::parse(std::span<const std::uint8_t> input) {
  return parse_with(input, false);
}

std::optional<Parsed<RouterIdentity>> RouterIdentity::parse_signed(std::span<const std::uint8_t> input) {
  return parse_with(input, true);
}

std::optional<Parsed<RouterIdentity>> RouterIdentity::parse_with(std::span<const std::uint8_t> input,
                                                                 bool key_checked_by_verify) {
  // The fixed offsets below, up to the two bytes at 389, rely on this test. Longer input is
  // accepted and the surplus is handed back as the rest.
  if (input.size() < kSerializedLen) {
    KLOG_WARN_LIMITED(kTarget, "router identity is too short", KV("len", input.size()));
    return std::nullopt;
  }
  const std::uint8_t cert_type = input[kCertificateOffset];
  const std::uint16_t cert_len = wire::load_be16(&input[kCertificateOffset + 1]);
  if (cert_type != kKeyCertificate || cert_len != kKeyCertificateLen) {
    KLOG_DEBUG(kTarget, "unsupported certificate type", KV("cert_len", cert_len), KV("cert_type", cert_type));
    return std::nullopt;
  }
  const std::uint16_t crypto_kind = wire::load_be16(&input[389]);
  if (crypto_kind != kX25519Kind) {
    KLOG_DEBUG(kTarget, "unsupported static key kind", KV("kind", crypto_kind));
    return std::nullopt;
  }
  const std::uint16_t signing_kind = wire::load_be16(&input[387]);
  if (signing_kind != kEd25519Kind) {
    KLOG_WARN_LIMITED(kTarget, "unsupported signing key kind", KV("kind", signing_kind));
    return std::nullopt;
  }
  const auto signing_bytes = input.subspan(kSigningKeyOffset, 32);
  auto signing_key = key_checked_by_verify ? crypto::SigningPublicKey::from_bytes_checked_by_verify(signing_bytes)
                                           : crypto::SigningPublicKey::from_bytes(signing_bytes);
  if (!signing_key) return std::nullopt;

  const crypto::StaticPublicKey static_key(input.first<32>());
  // The padding and the hash share one allocation.
  struct PaddingAndHash {
    Padding padding;
    crypto::Sha256Digest hash;
  };
  auto both = std::make_shared<PaddingAndHash>();
  std::copy_n(input.begin() + 32, kPaddingLen, both->padding.begin());
  // The hash stops at byte 391, so the id is the same whether the identity stands alone or heads a
  // larger structure.
  both->hash = crypto::sha256(input.first(kSerializedLen));
  // Both pointers are aliases: each addresses its own member but counts references on the whole
  // struct, which lives until the last of them is gone.
  std::shared_ptr<const Padding> padding(both, &both->padding);
  std::shared_ptr<const crypto::Sha256Digest> hash(both, &both->hash);
  return Parsed<RouterIdentity>{RouterIdentity(static_key, std::move(*signing_key), std::move(padding), std::move(hash)),
                                input.subspan(kSerializedLen)};
}

RouterIdentity RouterIdentity::from_keys(const crypto::StaticPrivateKey& static_key,
                                         const crypto::SigningPrivateKey& signing_key, crypto::RandomFill fill) {
  // The padding enters the hash, so it must be filled before the bytes are laid out. Fresh random
  // padding gives a new id even for the same keys; keeping an id needs the stored identity.
  auto padding = std::make_shared<Padding>();
  (fill != nullptr ? fill : fill_secure_random)(*padding);
  const auto public_key = static_key.public_key();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kSerializedLen);
  write_identity(bytes, public_key, *padding, signing_key.public_key().as_bytes());
  auto hash = std::make_shared<const crypto::Sha256Digest>(crypto::sha256(bytes));
  return RouterIdentity(public_key, signing_key.public_key(), std::move(padding), std::move(hash));
}

void RouterIdentity::serialize_into(std::vector<std::uint8_t>& out) const {
  write_identity(out, static_key_, *padding_, signing_key_.as_bytes());
}

std::vector<std::uint8_t> RouterIdentity::serialize() const {
  std::vector<std::uint8_t> out;
  out.reserve(kSerializedLen);
  serialize_into(out);
  return out;
}

}  // namespace korvalen_core::primitives
