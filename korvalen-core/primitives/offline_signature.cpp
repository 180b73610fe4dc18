/*
 * Reads a transient signing key and accepts it only if the destination's key signed it and it has
 * not expired. The kind field fixes the key's length, which in turn fixes where the signed bytes
 * end and the signature begins.
 */
#include "korvalen-core/primitives/offline_signature.hpp"

#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-base/log/limited.hpp"

namespace korvalen_core::primitives {

namespace {
constexpr const char* kTarget = "korvalen::primitives";
constexpr std::uint16_t kP256Kind = 1;
constexpr std::uint16_t kEd25519Kind = 7;
}  // namespace

std::optional<Parsed<OfflineSignature>> OfflineSignature::parse(std::span<const std::uint8_t> input,
                                                                const crypto::SigningPublicKey& destination_key,
                                                                std::uint64_t now_seconds) {
  wire::ByteReader reader(input);
  const auto expires = reader.u32();
  const auto kind = reader.u16();
  if (!expires || !kind) return std::nullopt;

  std::optional<crypto::SigningPublicKey> transient_key;
  if (*kind == kP256Kind) {
    const auto bytes = reader.take(64);
    if (!bytes) return std::nullopt;
    transient_key = crypto::SigningPublicKey::p256(*bytes);
  } else if (*kind == kEd25519Kind) {
    const auto bytes = reader.take(32);
    if (!bytes) return std::nullopt;
    transient_key = crypto::SigningPublicKey::from_bytes(*bytes);
  } else {
    KLOG_WARN_LIMITED(kTarget, "unsupported offline signature kind", KV("signature_kind", *kind));
    return std::nullopt;
  }
  // Stops when no key came out of the bytes; the dereference at the end relies on this.
  if (!transient_key) return std::nullopt;

  // Covers expiry, kind and key, so it is measured before the signature is taken: 4 + 2 + 32 = 38
  // bytes for Ed25519, 70 for P-256.
  const std::size_t signed_len = input.size() - reader.remaining();
  const auto signature = reader.take(destination_key.signature_len());
  if (!signature) return std::nullopt;
  if (auto verified = destination_key.verify(input.first(signed_len), *signature); !verified) {
    KLOG_WARN_LIMITED(kTarget, "invalid offline signature", KV("error", verified.error().debug()));
    return std::nullopt;
  }
  // Runs after verification, so the expiry judged is one the destination signed. Widening to 64
  // bits keeps the sum from wrapping near the 32-bit limit. An expiry of 1000 still passes at 1060
  // and is refused at 1061.
  if (std::uint64_t{*expires} + kClockSkewSeconds < now_seconds) {
    KLOG_WARN_LIMITED(kTarget, "offline signature expired", KV("expires", *expires), KV("now", now_seconds));
    return std::nullopt;
  }
  return Parsed<OfflineSignature>{OfflineSignature{*expires, std::move(*transient_key)}, reader.rest()};
}

}  // namespace korvalen_core::primitives
