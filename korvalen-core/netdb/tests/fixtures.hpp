#pragma once
// Routers for the network-database tests (keys from a seed, a signed router info with the given
// caps and optional NTCP2 address) and the floodfill's side of a lease-set lookup: opening the
// garlic message with the floodfill's static key.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::netdb::testing {

struct TestRouter {
  crypto::StaticPrivateKey static_key;  // identity and NTCP2 key
  std::array<std::uint8_t, 16> iv;
  crypto::SigningPrivateKey signing_key;
  primitives::RouterInfo info;
  std::vector<std::uint8_t> bytes;

  primitives::RouterId id() const { return info.identity.id(); }
};

inline constexpr std::uint64_t kDefaultPublishedMs = 1'700'000'000'000;

struct RouterVariant {
  std::uint64_t published_ms = kDefaultPublishedMs;
  std::uint8_t net_id = 2;
};

TestRouter make_router(std::uint64_t seed, const std::string& caps,
                       std::optional<korvalen_base::net::SocketAddr> address = std::nullopt,
                       RouterVariant variant = {});

// The same router (identity and keys) signed again with another publication time, net id or caps.
TestRouter republished(const TestRouter& router, RouterVariant variant, const std::string& caps);

// A signed lease set of a destination drawn from `seed`: published at `published` (seconds),
// header expiry `lifetime` seconds later, one lease per end time.
struct TestLeaseSet {
  std::vector<std::uint8_t> bytes;  // without the store type byte
  std::array<std::uint8_t, 32> key;  // the destination's hash
};
TestLeaseSet make_lease_set(std::uint64_t seed, std::uint32_t published, std::uint32_t lifetime,
                            const std::vector<std::uint32_t>& lease_ends);

// What a floodfill finds in a lease-set lookup sealed to it.
struct OpenedLookup {
  std::uint32_t length_field = 0;  // the garlic message's own length field
  std::size_t bytes_after_length = 0;
  std::uint32_t date_time = 0;
  std::size_t num_blocks = 0;
  bool local_clove = false;
  std::vector<std::uint8_t> lookup_bytes;  // the clove's body
  std::optional<i2np::database::DatabaseLookup> lookup;
};

// Nothing when the message is no standard-header garlic message that opens with this key.
std::optional<OpenedLookup> open_lease_set_lookup(std::span<const std::uint8_t> message,
                                                  const crypto::StaticPrivateKey& floodfill_key);

}  // namespace korvalen_core::netdb::testing
