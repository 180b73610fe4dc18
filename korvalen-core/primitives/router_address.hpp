#pragma once
// `RouterAddress`: one published transport endpoint of a router info (cost, expiration, style,
// options). Only NTCP2 and SSU2 addresses are read. The "host" and "port" options are also
// kept as a socket address when both parse, so dialability is known at once.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/primitives/mapping.hpp"
#include "korvalen-core/primitives/parsed.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::primitives {

enum class TransportKind : std::uint8_t { Ntcp2, Ssu2 };

// "NTCP2" or "SSU2".
std::string_view transport_style(TransportKind kind) noexcept;

struct RouterAddress {
  std::uint8_t cost = 0;
  std::uint64_t expiration = 0;
  TransportKind transport = TransportKind::Ntcp2;
  Mapping options;
  std::optional<korvalen_base::net::SocketAddr> socket_address;

  // Refusals are silent; the router-info parser reports them.
  static std::optional<Parsed<RouterAddress>> parse(std::span<const std::uint8_t> input);
  std::vector<std::uint8_t> serialize() const;
  void serialize_into(std::vector<std::uint8_t>& out) const;
  std::size_t serialized_len() const;

  // The local router's own addresses; the static secret is only used for its public key.
  static RouterAddress new_unpublished_ntcp2(crypto::StaticPrivateKey static_key, std::uint16_t port);
  static RouterAddress new_published_ntcp2(crypto::StaticPrivateKey static_key, std::array<std::uint8_t, 16> iv,
                                           std::uint16_t port, korvalen_base::net::IpAddr host);
  static RouterAddress new_unpublished_ssu2(crypto::StaticPrivateKey static_key,
                                            std::array<std::uint8_t, 32> intro_key, std::uint16_t port);
  static RouterAddress new_published_ssu2(crypto::StaticPrivateKey static_key,
                                          std::array<std::uint8_t, 32> intro_key, std::uint16_t port,
                                          korvalen_base::net::IpAddr host);
};

// A decimal u16 with an optional leading "+"; nothing for anything else or a value above 65535.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view text) noexcept;

}  // namespace korvalen_core::primitives
