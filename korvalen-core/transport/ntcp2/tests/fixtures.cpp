/*
 * Makes complete router identities for tests: key bytes are drawn or derived, turned into keys,
 * and used to sign a router info that is stored with its serialized form. Anything that changes
 * the info afterwards must serialize it again, as set_address does, or the stored bytes no longer
 * match.
 */
#include "korvalen-core/transport/ntcp2/tests/fixtures.hpp"

#include <string>

#include "korvalen-core/primitives/secure_random.hpp"

namespace korvalen_core::transport::ntcp2::testing {
namespace {

using primitives::RouterAddress;
using primitives::Str;
using primitives::TransportKind;

std::array<std::uint8_t, 32> bytes_from(std::optional<std::uint8_t> seed, std::uint8_t salt) {
  std::array<std::uint8_t, 32> out;
  if (!seed) {
    primitives::fill_secure_random(out);
    return out;
  }
  // The salt keeps the four values of one router apart. Seed 1 with salt 2 starts at 31 + 14 = 45
  // and goes on 58, 71; salt 3 starts at 52.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(*seed * 31 + salt * 7 + i * 13);
  return out;
}

}  // namespace

void TestRouter::set_address(korvalen_base::net::SocketAddr address) {
  // The old entry is removed first, since emplace on a standard-style map leaves an existing key
  // untouched. Addresses of other transports stay.
  info.addresses.erase(TransportKind::Ntcp2);
  info.addresses.emplace(TransportKind::Ntcp2,
                         RouterAddress::new_published_ntcp2(ntcp2_key, iv, address.port(), address.ip()));
  bytes = info.serialize(signing_key);
}

TestRouter make_router(const RouterOptions& options) {
  const auto ntcp2 = bytes_from(options.seed, 1);
  const auto identity = bytes_from(options.seed, 2);
  const auto signing = bytes_from(options.seed, 3);
  const auto iv_source = bytes_from(options.seed, 4);
  std::array<std::uint8_t, 16> iv;
  std::copy_n(iv_source.begin(), 16, iv.begin());

  crypto::StaticPrivateKey ntcp2_key(ntcp2);
  crypto::StaticPrivateKey identity_key(identity);
  auto signing_key = *crypto::SigningPrivateKey::from_bytes(signing);
  // The fixed number here, in place of a clock reading, keeps the signed content of a seeded
  // router the same from run to run.
  primitives::RouterInfo info{primitives::RouterIdentity::from_keys(identity_key, signing_key),
                              1'700'000'000'000,
                              {},
                              {},
                              primitives::Capabilities::parse(Str::from_static("L")),
                              options.net_id};
  info.options.insert(Str::from_static("caps"), Str::from_static("L"));
  info.options.insert(Str::from_static("netId"), Str::from(std::to_string(options.net_id)));
  // Splits the padding into values of at most 200 bytes under distinct keys: 450 gives pad0 and
  // pad1 with 200 each and pad2 with 50. The keys come on top of the requested count.
  for (std::size_t left = options.extra_option_bytes, i = 0; left > 0; ++i) {
    const std::size_t chunk = std::min<std::size_t>(left, 200);
    info.options.insert(Str::from("pad" + std::to_string(i)), Str::from(std::string(chunk, 'x')));
    left -= chunk;
  }
  if (options.address) {
    info.addresses.emplace(TransportKind::Ntcp2, RouterAddress::new_published_ntcp2(
                                                     ntcp2_key, iv, options.address->port(), options.address->ip()));
  } else {
    // Without an address the router still lists an NTCP2 entry that carries its key, but it
    // publishes no place to dial.
    info.addresses.emplace(TransportKind::Ntcp2, RouterAddress::new_unpublished_ntcp2(ntcp2_key, 0));
  }
  // Signing comes after the last option and address, and before the signing key is moved into the
  // result.
  auto bytes = info.serialize(signing_key);
  return TestRouter{ntcp2_key, iv, std::move(signing_key), std::move(info), std::move(bytes)};
}

}  // namespace korvalen_core::transport::ntcp2::testing
