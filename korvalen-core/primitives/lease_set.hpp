#pragma once
// `LeaseSet2`: how to reach a destination: its X25519 encryption keys and 1 to 16 leases
// (inbound gateways), signed by the destination or by a transient key of an offline signature.
// Signed data is the store type byte 3 followed by everything from the destination through the
// last lease.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/offline_signature.hpp"
#include "korvalen-core/primitives/parsed.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::primitives {

struct Lease {
  static constexpr std::size_t kSerializedLen = 40;

  RouterId router_id;  // inbound gateway
  TunnelId tunnel_id;
  korvalen_base::task::Duration expires;  // since the UNIX epoch, whole seconds on the wire

  void serialize_into(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> serialize() const;
  std::string debug() const;
  bool operator==(const Lease&) const = default;
};

struct LeaseSet2Header {
  Destination destination;
  std::uint32_t published = 0;
  // After parsing: the absolute expiry (published + lifetime, saturating). When building: the
  // lifetime in seconds after `published`.
  std::uint32_t expires = 0;
  bool is_unpublished = false;
  // The verified transient key with its expiry; never written by the serializer.
  std::optional<OfflineSignature> offline_signature;

  static std::optional<Parsed<LeaseSet2Header>> parse(std::span<const std::uint8_t> input,
                                                      std::uint64_t now_seconds);
  void serialize_into(std::vector<std::uint8_t>& out) const;
};

struct LeaseSet2 {
  static constexpr std::size_t kMaxLeases = 16;
  static constexpr std::uint8_t kStoreType = 3;

  LeaseSet2Header header;
  std::vector<crypto::StaticPublicKey> public_keys;
  std::vector<Lease> leases;

  // A verified lease set and the bytes after its signature. `now_seconds` is the wall-clock
  // time against which an offline signature's expiry is checked.
  static std::optional<Parsed<LeaseSet2>> parse(std::span<const std::uint8_t> input, std::uint64_t now_seconds);
  template <class R>
  static std::optional<Parsed<LeaseSet2>> parse(std::span<const std::uint8_t> input) {
    return parse(input, static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count()));
  }

  // The signed wire bytes, without the leading store type byte.
  static std::vector<std::uint8_t> serialize(LeaseSet2 lease_set, const crypto::SigningPrivateKey& signing_key);

  // The latest of the header's expiry and every lease end, in seconds.
  std::uint32_t expires() const;
};

}  // namespace korvalen_core::primitives
