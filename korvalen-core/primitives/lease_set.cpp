/*
 * Reads, checks and writes signed lease sets. Parsing runs front to back: the header (destination,
 * times, flags and perhaps an offline block), the options, the encryption keys, the leases, and
 * last the signature over all of it. Each stage starts at the rest the one before returned, and a
 * failure in one refuses the whole set. Building goes the other way, with the signature computed
 * over the finished bytes.
 */
#include "korvalen-core/primitives/lease_set.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "korvalen-core/primitives/mapping.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-base/log/limited.hpp"

namespace korvalen_core::primitives {

namespace {

constexpr const char* kTarget = "korvalen::primitives";
constexpr std::uint16_t kX25519KeyKind = 4;
constexpr std::uint16_t kX25519KeyLen = 32;
constexpr std::uint16_t kFlagOfflineSignature = 0x01;
constexpr std::uint16_t kFlagUnpublished = 0x02;

// Drops fractions of a second and narrows to the 32 bits of the wire field: 1,700,000,000.9 s
// becomes 1,700,000,000.
std::uint32_t lease_end_seconds(const Lease& lease) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(lease.expires).count());
}

}  // namespace

// Writes 32 + 4 + 4 bytes, which is kSerializedLen; LeaseSet2::parse reads the same offsets back.
void Lease::serialize_into(std::vector<std::uint8_t>& out) const {
  wire::put_bytes(out, router_id.to_bytes());
  wire::put_be32(out, tunnel_id.value());
  wire::put_be32(out, lease_end_seconds(*this));
}

std::vector<std::uint8_t> Lease::serialize() const {
  std::vector<std::uint8_t> out;
  out.reserve(kSerializedLen);
  serialize_into(out);
  return out;
}

std::string Lease::debug() const {
  return fmt::format("Lease {{ router_id: {}, tunnel_id: {}, expires: {}s }}", router_id.debug(), tunnel_id.debug(),
                     std::chrono::duration_cast<std::chrono::seconds>(expires).count());
}

std::optional<Parsed<LeaseSet2Header>> LeaseSet2Header::parse(std::span<const std::uint8_t> input,
                                                              std::uint64_t now_seconds) {
  auto destination = Destination::parse(input);
  if (!destination) return std::nullopt;
  wire::ByteReader reader(destination->rest);
  const auto published = reader.u32();
  const auto lifetime = reader.u16();
  const auto flags = reader.u16();
  if (!published || !lifetime || !flags) return std::nullopt;

  // Added in 64 bits and then clamped, because a 32-bit sum could wrap to a time long past:
  // published 0xffffffff with lifetime 600 gives 0xffffffff, not 599.
  const std::uint64_t expires = std::uint64_t{*published} + *lifetime;
  LeaseSet2Header header{std::move(destination->value), *published,
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(expires, 0xffffffffu)),
                         (*flags & kFlagUnpublished) != 0, std::nullopt};
  if (*flags & kFlagOfflineSignature) {
    // The destination has been moved into the header by now, so its key must be taken from there.
    // The block is signed by that long-term key, and a bad or expired block refuses the whole
    // header.
    auto offline = OfflineSignature::parse(reader.rest(), header.destination.verifying_key(), now_seconds);
    if (!offline) return std::nullopt;
    // Skips the block, so that the rest handed back starts at the options.
    reader.advance_to(offline->rest);
    header.offline_signature = std::move(offline->value);
  }
  return Parsed<LeaseSet2Header>{std::move(header), reader.rest()};
}

void LeaseSet2Header::serialize_into(std::vector<std::uint8_t>& out) const {
  wire::put_bytes(out, destination.serialized_bytes());
  wire::put_be32(out, published);
  // Taken as a lifetime here, not as the absolute time that parse stores, and cut to 16 bits: 600
  // is written as 02 58.
  wire::put_be16(out, static_cast<std::uint16_t>(expires));
  wire::put_be16(out, is_unpublished ? kFlagUnpublished : 0);
}

std::optional<Parsed<LeaseSet2>> LeaseSet2::parse(std::span<const std::uint8_t> input, std::uint64_t now_seconds) {
  auto header = LeaseSet2Header::parse(input, now_seconds);
  if (!header) return std::nullopt;
  auto options = Mapping::parse(header->rest);
  if (!options) return std::nullopt;
  wire::ByteReader reader(options->rest);

  const auto key_count = reader.u8();
  if (!key_count) return std::nullopt;
  std::vector<crypto::StaticPublicKey> public_keys;
  for (unsigned i = 0; i < *key_count; ++i) {
    const auto kind = reader.u16();
    const auto len = reader.u16();
    // The key bytes are consumed before the kind is judged. That keeps the reader aligned on the
    // next entry when an unknown kind of any length is skipped below.
    const auto key = (kind && len) ? reader.take(*len) : std::nullopt;
    if (!key) {
      KLOG_WARN_LIMITED(kTarget, "failed to parse public key list");
      return std::nullopt;
    }
    if (*kind != kX25519KeyKind) {
      KLOG_DEBUG(kTarget, "ignoring public key", KV("pubkey_type", *kind));
      continue;
    }
    // A key that claims the supported kind with another length refuses the whole set, whereas an
    // unknown kind is merely passed over. The check also makes first<32>() below valid.
    if (*len != kX25519KeyLen) {
      KLOG_WARN_LIMITED(kTarget, "failed to parse public key list");
      return std::nullopt;
    }
    public_keys.emplace_back(key->first<32>());
  }
  // Reached both when the list was empty and when it held only unsupported kinds.
  if (public_keys.empty()) {
    KLOG_WARN_LIMITED(kTarget, "destination uses unsupported crypto");
    return std::nullopt;
  }

  const auto lease_count = reader.u8();
  if (!lease_count) return std::nullopt;
  if (*lease_count == 0 || *lease_count > kMaxLeases) {
    KLOG_WARN_LIMITED(kTarget, "invalid number of leases", KV("num_leases", *lease_count));
    return std::nullopt;
  }
  std::vector<Lease> leases;
  leases.reserve(*lease_count);
  for (unsigned i = 0; i < *lease_count; ++i) {
    const auto bytes = reader.take(Lease::kSerializedLen);
    if (!bytes) {
      KLOG_WARN_LIMITED(kTarget, "failed to parse lease2 list");
      return std::nullopt;
    }
    // Within the 40 bytes, 0 to 31 are the gateway's router id, 32 to 35 the tunnel id and 36 to
    // 39 the end time in seconds.
    leases.push_back(Lease{RouterId::from(bytes->first(32)), TunnelId(wire::load_be32(&(*bytes)[32])),
                           std::chrono::seconds(wire::load_be32(&(*bytes)[36]))});
  }

  const auto& offline = header->value.offline_signature;
  // With an offline block the transient key signs the lease set; the destination's own key has
  // already vouched for it during header parsing.
  const auto& verifying_key = offline ? offline->transient_key : header->value.destination.verifying_key();
  // Must be measured before the signature is taken, or the signature would count as signed data.
  // With 500 bytes of input and 64 remaining, the first 436 are covered.
  const std::size_t signed_len = input.size() - reader.remaining();
  const auto signature = reader.take(verifying_key.signature_len());
  if (!signature) return std::nullopt;

  std::vector<std::uint8_t> message;
  message.reserve(1 + signed_len);
  // The store type byte is signed but is not part of the input, so the message has to be assembled
  // in a buffer of its own.
  message.push_back(kStoreType);
  wire::put_bytes(message, input.first(signed_len));
  if (auto verified = verifying_key.verify(message, *signature); !verified) {
    if (offline) {
      KLOG_WARN_LIMITED(kTarget, "invalid signature for lease set with offline key",
                        KV("error", verified.error().debug()));
    } else {
      KLOG_WARN_LIMITED(kTarget, "invalid signature for lease set", KV("error", verified.error().debug()));
    }
    return std::nullopt;
  }
  return Parsed<LeaseSet2>{LeaseSet2{std::move(header->value), std::move(public_keys), std::move(leases)},
                           reader.rest()};
}

// Expects what parse would accept, at least one key and 1 to 16 leases; the counts are written as
// single bytes without a check. The signing key must match the one readers will verify with, the
// destination's.
std::vector<std::uint8_t> LeaseSet2::serialize(LeaseSet2 lease_set, const crypto::SigningPrivateKey& signing_key) {
  // Sizes the reservation: 1 for the store type, 8 for published, lifetime and flags, 2 for the
  // empty options and 1 for each count. One key (36) and one lease (40) give 89 bytes besides
  // destination and signature.
  const std::size_t len = 1 + lease_set.header.destination.serialized_len() + 8 + 2 + 1 +
                          lease_set.public_keys.size() * (4 + kX25519KeyLen) + 1 +
                          lease_set.leases.size() * Lease::kSerializedLen + crypto::SigningPrivateKey::kSignatureLen;
  std::vector<std::uint8_t> out;
  out.reserve(len);
  wire::put_u8(out, kStoreType);
  lease_set.header.serialize_into(out);
  wire::put_be16(out, 0);  // no options
  wire::put_u8(out, static_cast<std::uint8_t>(lease_set.public_keys.size()));
  for (const auto& key : lease_set.public_keys) {
    wire::put_be16(out, kX25519KeyKind);
    wire::put_be16(out, kX25519KeyLen);
    wire::put_bytes(out, key.bytes());
  }
  wire::put_u8(out, static_cast<std::uint8_t>(lease_set.leases.size()));
  for (const auto& lease : lease_set.leases) lease.serialize_into(out);
  const auto signature = signing_key.sign(out);
  wire::put_bytes(out, signature);
  // The store type had to lead the signed bytes but is not sent with them, so it goes only after
  // signing.
  out.erase(out.begin());
  return out;
}

// Meaningful on a parsed set, where the header's expiry and the lease ends are all absolute times;
// while building, the header holds a lifetime instead.
std::uint32_t LeaseSet2::expires() const {
  std::uint32_t latest = header.expires;
  for (const auto& lease : leases) latest = std::max(latest, lease_end_seconds(lease));
  return latest;
}

}  // namespace korvalen_core::primitives
