#pragma once
// /16 subnets of routers: the first two octets of the IPv4 socket addresses of a router's NTCP2
// and SSU2 addresses. IPv6 addresses and addresses without a socket address have none.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-core/profile/profile_tables.hpp"

namespace korvalen_core::tunnel::pool::selector {

using SubnetKey = std::uint16_t;
using SubnetGroups = std::map<SubnetKey, std::vector<primitives::RouterId>>;

// One key per distinct IPv4 address (two addresses in one /16 give that key twice).
std::vector<SubnetKey> subnet_keys(const primitives::RouterInfo& info);

// Routers by /16, each list in input order; a router without router info or without an IPv4
// address is left out, one with addresses in two /16s is listed under both.
SubnetGroups group_by_subnet(const profile::ProfileReader& reader, std::span<const primitives::RouterId> routers);

}  // namespace korvalen_core::tunnel::pool::selector
