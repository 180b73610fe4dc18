/*
 * Builds routers with fresh random keys and the addresses their plan asks for, and puts them into
 * a profile storage so that each ends up in its planned bucket. Because the keys are random, two
 * calls with one plan give routers with different ids.
 */
#include "korvalen-core/tunnel/pool/selector/tests/selector_routers.hpp"

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"

namespace korvalen_core::tunnel::pool::selector::testing {

using korvalen_base::net::IpAddr;
using primitives::RouterAddress;
using primitives::Str;
using primitives::TransportKind;

primitives::RouterInfo make_router_info(const RouterPlan& plan) {
  // Fast gets different capabilities from the other two places; Standard and Rest share theirs and
  // are told apart in fill.
  const std::string caps = plan.place == Place::Fast ? "OR" : "LR";
  auto static_key = crypto::StaticPrivateKey::random();
  auto signing_key = crypto::SigningPrivateKey::random();
  primitives::RouterInfo info{primitives::RouterIdentity::from_keys(static_key, signing_key),
                              1'700'000'000'000,
                              {},
                              {},
                              primitives::Capabilities::parse(caps),
                              2};
  info.options.insert(Str::from_static("caps"), Str::from(caps));
  info.options.insert(Str::from_static("netId"), Str::from_static("2"));
  if (plan.ipv6_only) {
    std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 1;
    info.addresses.emplace(TransportKind::Ntcp2,
                           RouterAddress::new_published_ntcp2(static_key, {}, 12345, IpAddr::v6(v6)));
  }
  if (plan.ntcp2)
    info.addresses.emplace(TransportKind::Ntcp2,
                           RouterAddress::new_published_ntcp2(static_key, {}, 12345, IpAddr::v4(*plan.ntcp2)));
  if (plan.ssu2)
    info.addresses.emplace(TransportKind::Ssu2,
                           RouterAddress::new_published_ssu2(static_key, {}, 12346, IpAddr::v4(*plan.ssu2)));
  return info;
}

std::vector<primitives::RouterId> fill(Storage& storage, const std::vector<RouterPlan>& plans) {
  std::vector<primitives::RouterId> ids;
  for (const auto& plan : plans) {
    auto info = make_router_info(plan);
    // Taken before the move below, after which info should no longer be read.
    ids.push_back(info.identity.id());
    storage.add_router(std::move(info));
    // An accepted tunnel lifts a router out of the rest bucket; the rebuild after the loop then
    // sorts the routers with these results in place.
    if (plan.place != Place::Rest) storage.tunnel_accepted(ids.back());
  }
  storage.tables().rebuild_buckets();
  return ids;
}

}  // namespace korvalen_core::tunnel::pool::selector::testing
