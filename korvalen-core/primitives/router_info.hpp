#pragma once
// `RouterInfo`: a router's signed description (identity, publication time in milliseconds, at
// most one address per transport, options with "caps" and "netId", Ed25519 signature over all
// preceding bytes). The local one is made by `RouterInfoBuilder` (router_info_builder.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/primitives/capabilities.hpp"
#include "korvalen-core/primitives/mapping.hpp"
#include "korvalen-core/primitives/router_address.hpp"
#include "korvalen-core/primitives/router_identity.hpp"

namespace korvalen_core::primitives {

struct RouterInfo {
  RouterIdentity identity;
  std::uint64_t published = 0;  // milliseconds since the UNIX epoch
  std::map<TransportKind, RouterAddress> addresses;
  Mapping options;
  Capabilities capabilities;
  std::uint8_t net_id = 0;

  // One complete router info that ends exactly with its verified signature.
  static std::optional<RouterInfo> parse(std::span<const std::uint8_t> input);
  // Signed wire bytes, allocated at their final size.
  std::vector<std::uint8_t> serialize(const crypto::SigningPrivateKey& signing_key) const;

  // Reachable caps and an NTCP2 or SSU2 address carrying both "host" and "port".
  bool is_reachable() const;
  // An NTCP2 or SSU2 address that is dialable (below).
  bool is_dialable() const;
  // An address of that transport with a usable socket address and both "i" and "s".
  bool is_dialable(TransportKind kind) const;

  const RouterAddress* address(TransportKind kind) const;
};

// A decimal u8 with an optional leading "+"; the error is a short description of the failure.
std::optional<std::uint8_t> parse_decimal_u8(std::string_view text, std::string* error = nullptr);

}  // namespace korvalen_core::primitives
