/*
 * Counts tunnels in total and, for each router id, how many of them it is a hop of, so that
 * can_select can judge a router's share. The total is an atomic kept apart from the map, which a
 * shared lock guards.
 */
#include "korvalen-core/tunnel/pool/selector/tunnel_usage.hpp"

#include <mutex>
#include <string>

#include "korvalen-core/profile/participation_share.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::tunnel::pool::selector {

namespace {
std::string describe(const HopSet& hops) {
  std::string text;
  for (const auto& id : hops) {
    if (!text.empty()) text += ',';
    text += id.text();
  }
  return text;
}
}  // namespace

void TunnelUsage::add_tunnel(const HopSet& hops) {
  num_tunnels_.fetch_add(1);
  std::unique_lock guard(lock_);
  for (const auto& id : hops) ++router_usage_[id];
}

void TunnelUsage::remove_tunnel(const HopSet& hops) {
  auto current = num_tunnels_.load();
  for (;;) {
    if (current == 0) {
      KLOG_WARN(kSelectorTarget, "tried to remove tunnel but no tunnels available", KV("hops", describe(hops)));
      break;
    }
    // On failure the exchange reloads current, so the zero check runs again before each attempt
    // and the total cannot drop below 0.
    if (num_tunnels_.compare_exchange_weak(current, current - 1)) break;
  }
  std::unique_lock guard(lock_);
  for (const auto& id : hops) {
    auto it = router_usage_.find(id);
    if (it == router_usage_.end()) {
      KLOG_WARN(kSelectorTarget, "router doesn't exist in tunenl selector", KV("router_id", id.text()));
      continue;
    }
    // Entries are erased at their last use, so the map's size, which num_used_routers returns,
    // counts just the routers in use.
    if (it->second <= 1) {
      router_usage_.erase(it);
    } else {
      --it->second;
    }
  }
}

bool TunnelUsage::can_select(const primitives::RouterId& id) const {
  const auto total = num_tunnels_.load();
  if (total == 0) return true;
  // usage takes the lock itself, so it must not be held here.
  return profile::can_participate(total, usage(id));
}

std::size_t TunnelUsage::usage(const primitives::RouterId& id) const {
  std::shared_lock guard(lock_);
  auto it = router_usage_.find(id);
  return it == router_usage_.end() ? 0 : it->second;
}

std::size_t TunnelUsage::num_used_routers() const {
  std::shared_lock guard(lock_);
  return router_usage_.size();
}

}  // namespace korvalen_core::tunnel::pool::selector
