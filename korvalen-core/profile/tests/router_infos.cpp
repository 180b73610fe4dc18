/*
 * Builds router infos from fresh random keys, so routers made with equal traits still get
 * different ids. make_routers repeats make_router, which hands back the signing key beside the
 * info because TestRouter::bytes() signs on every call.
 */
#include "korvalen-core/profile/tests/router_infos.hpp"

#include "korvalen-core/crypto/x25519.hpp"

namespace korvalen_core::profile::testing {

using primitives::RouterAddress;
using primitives::Str;
using primitives::TransportKind;

TestRouter make_router(const RouterTraits& traits) {
  auto static_key = crypto::StaticPrivateKey::random();
  auto signing_key = crypto::SigningPrivateKey::random();
  primitives::RouterInfo info{primitives::RouterIdentity::from_keys(static_key, signing_key),
                              traits.published_ms,
                              {},
                              {},
                              primitives::Capabilities::parse(traits.caps),
                              2};
  // The same caps text feeds the parsed capabilities above and this option; the two must agree, or
  // the router would change its capabilities once serialized and read back.
  info.options.insert(Str::from_static("caps"), Str::from(traits.caps));
  info.options.insert(Str::from_static("netId"), Str::from_static("2"));
  // The address takes the static key the identity was made from, so both name one router.
  auto address = traits.dialable ? RouterAddress::new_published_ntcp2(static_key, {}, 12345,
                                                                   korvalen_base::net::IpAddr::v4(10, 1, 2, 3))
                               : RouterAddress::new_unpublished_ntcp2(static_key, 12345);
  info.addresses.emplace(TransportKind::Ntcp2, std::move(address));
  return TestRouter{std::move(info), std::move(signing_key)};
}

std::vector<TestRouter> make_routers(std::size_t count, const RouterTraits& traits) {
  std::vector<TestRouter> routers;
  routers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) routers.push_back(make_router(traits));
  return routers;
}

}  // namespace korvalen_core::profile::testing
