#pragma once
// The router-wide count of live tunnels (all pools, both directions) and, per router, how many
// of them use it as a hop. Shared by every selector of the router; a router stops being a hop
// candidate once it is in 33 % or more of the live tunnels.

#include <atomic>
#include <cstddef>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "korvalen-core/primitives/router_id.hpp"

namespace korvalen_core::tunnel::pool::selector {

// The routers of one tunnel's hops, each once.
using HopSet = std::unordered_set<primitives::RouterId>;

inline constexpr const char* kSelectorTarget = "korvalen::tunnel::selector";

class TunnelUsage {
 public:
  void add_tunnel(const HopSet& hops);
  void remove_tunnel(const HopSet& hops);
  bool can_select(const primitives::RouterId& id) const;

  std::size_t num_tunnels() const noexcept { return num_tunnels_.load(); }
  // 0 for a router in no live tunnel.
  std::size_t usage(const primitives::RouterId& id) const;
  std::size_t num_used_routers() const;

 private:
  std::atomic<std::size_t> num_tunnels_{0};
  mutable std::shared_mutex lock_;
  std::unordered_map<primitives::RouterId, std::size_t> router_usage_;
};

}  // namespace korvalen_core::tunnel::pool::selector
