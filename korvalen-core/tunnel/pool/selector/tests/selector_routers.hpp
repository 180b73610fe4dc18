#pragma once
// A profile storage filled with routers at chosen addresses and in chosen buckets, for the
// selector tests.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace korvalen_core::tunnel::pool::selector::testing {

using Storage = profile::ProfileStorage<korvalen_runtime::sim::SimRuntime>;
using Octets = std::array<std::uint8_t, 4>;

enum class Place { Fast, Standard, Rest };

struct RouterPlan {
  Place place = Place::Standard;
  std::optional<Octets> ntcp2;
  std::optional<Octets> ssu2;
  bool ipv6_only = false;
};

primitives::RouterInfo make_router_info(const RouterPlan& plan);

// Adds the routers and sorts them into their buckets; returns their ids in input order.
std::vector<primitives::RouterId> fill(Storage& storage, const std::vector<RouterPlan>& plans);

}  // namespace korvalen_core::tunnel::pool::selector::testing
