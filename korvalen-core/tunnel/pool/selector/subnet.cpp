/*
 * Reduces routers' published IPv4 addresses to /16 keys and groups routers by key, so that hop
 * selection can keep a tunnel's hops in different subnets.
 */
#include "korvalen-core/tunnel/pool/selector/subnet.hpp"

#include <algorithm>
#include <array>

namespace korvalen_core::tunnel::pool::selector {

std::vector<SubnetKey> subnet_keys(const primitives::RouterInfo& info) {
  std::vector<std::array<std::uint8_t, 4>> addresses;
  for (auto kind : {primitives::TransportKind::Ntcp2, primitives::TransportKind::Ssu2}) {
    const auto* address = info.address(kind);
    // A router without any IPv4 socket address ends up with no keys and so joins no group.
    if (address == nullptr || !address->socket_address || !address->socket_address->ip().is_v4()) continue;
    auto octets = address->socket_address->ip().v4_octets();
    if (std::find(addresses.begin(), addresses.end(), octets) == addresses.end()) addresses.push_back(octets);
  }
  std::vector<SubnetKey> keys;
  keys.reserve(addresses.size());
  for (const auto& octets : addresses) keys.push_back(static_cast<SubnetKey>((octets[0] << 8) | octets[1]));
  return keys;
}

SubnetGroups group_by_subnet(const profile::ProfileReader& reader, std::span<const primitives::RouterId> routers) {
  SubnetGroups groups;
  for (const auto& id : routers) {
    const auto* info = reader.router(id);
    if (info == nullptr) continue;
    // A router with addresses in two subnets joins both groups, so picks from different groups can
    // still be the same router.
    for (auto key : subnet_keys(*info)) groups[key].push_back(id);
  }
  return groups;
}

}  // namespace korvalen_core::tunnel::pool::selector
