#pragma once
// The share test of the tunnel selectors' filters: a router may join another tunnel only while
// it is a hop of less than 33 % of the tunnels the selector counts.

#include <cstddef>

namespace korvalen_core::profile {

inline bool can_participate(std::size_t num_tunnels, std::size_t num_tunnels_with_router) noexcept {
  if (num_tunnels == 0) return true;
  return static_cast<double>(num_tunnels_with_router) / static_cast<double>(num_tunnels) < 0.33;
}

}  // namespace korvalen_core::profile
