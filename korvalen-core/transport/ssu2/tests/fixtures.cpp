/*
 * Derives all keys of a test router from one seed byte and signs a router info that carries them,
 * so equal arguments give equal keys in any test. The serialized form is kept beside the info,
 * ready to be sent in a handshake.
 */
#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"

#include <string>

namespace korvalen_core::transport::ssu2::testing {
namespace {

using primitives::RouterAddress;
using primitives::Str;
using primitives::TransportKind;

// The sum is cut to its low eight bits. Seed 1 with salt 1 starts at 37 + 11 = 48 and goes on with
// 65 and 82; a different salt per key keeps the four keys of a router apart.
std::array<std::uint8_t, 32> bytes_from(std::uint8_t seed, std::uint8_t salt) {
  std::array<std::uint8_t, 32> out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed * 37 + salt * 11 + i * 17);
  return out;
}

}  // namespace

TestRouter make_router(std::uint8_t seed, std::optional<korvalen_base::net::SocketAddr> address, std::uint8_t net_id) {
  crypto::StaticPrivateKey static_key(bytes_from(seed, 1));
  const auto intro_key = bytes_from(seed, 2);
  crypto::StaticPrivateKey identity_key(bytes_from(seed, 3));
  auto signing_key = *crypto::SigningPrivateKey::from_bytes(bytes_from(seed, 4));
  primitives::RouterInfo info{primitives::RouterIdentity::from_keys(identity_key, signing_key),
                              1'700'000'000'000,
                              {},
                              {},
                              primitives::Capabilities::parse(Str::from_static("L")),
                              net_id};
  info.options.insert(Str::from_static("caps"), Str::from_static("L"));
  info.options.insert(Str::from_static("netId"), Str::from(std::to_string(net_id)));
  if (address) {
    info.addresses.emplace(TransportKind::Ssu2,
                           RouterAddress::new_published_ssu2(static_key, intro_key, address->port(), address->ip()));
  } else {
    info.addresses.emplace(TransportKind::Ssu2, RouterAddress::new_unpublished_ssu2(static_key, intro_key, 0));
  }
  // Serializing comes after the options and addresses are set, so that the signed bytes cover
  // them, and before signing_key is moved away.
  auto bytes = info.serialize(signing_key);
  return TestRouter{static_key, intro_key, std::move(signing_key), std::move(info), std::move(bytes)};
}

}  // namespace korvalen_core::transport::ssu2::testing
