#pragma once
// HopShares: the transit tunnels each neighbour holds, so that no one router takes every slot of
// `max_tunnels`. A tunnel is charged to the router its build request arrived from (none when it
// came out of one of our own tunnels) and to the router it sends to; a request is admitted only
// while both hold less than their share.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>

#include "korvalen-core/ids/tunnel_id.hpp"
#include "korvalen-core/primitives/router_id.hpp"

namespace korvalen_core::tunnel::transit {

// One neighbour may hold a tenth of `max_tunnels`, but never less than 16: a small router's
// neighbours are few, and with a limit of 16 or less the limit itself comes first.
inline constexpr std::size_t kHopShareDivisor = 10;
inline constexpr std::size_t kMinHopShare = 16;

class HopShares {
 public:
  // No share without a limit.
  explicit HopShares(std::optional<std::size_t> max_tunnels)
      : share_(max_tunnels ? std::optional(std::max(*max_tunnels / kHopShareDivisor, kMinHopShare)) : std::nullopt) {}

  std::optional<std::size_t> share() const noexcept { return share_; }

  bool admits(const std::optional<primitives::RouterId>& previous_hop, const primitives::RouterId& next_hop) const {
    if (!share_) return true;
    if (previous_hop && held(previous_, *previous_hop) >= *share_) return false;
    return held(next_, next_hop) < *share_;
  }

  void add(ids::TunnelId tunnel_id, std::optional<primitives::RouterId> previous_hop, primitives::RouterId next_hop) {
    if (previous_hop) ++previous_[*previous_hop];
    ++next_[next_hop];
    tunnels_.insert_or_assign(tunnel_id, Hops{std::move(previous_hop), std::move(next_hop)});
  }

  void remove(ids::TunnelId tunnel_id) {
    auto it = tunnels_.find(tunnel_id);
    if (it == tunnels_.end()) return;
    if (it->second.previous) release(previous_, *it->second.previous);
    release(next_, it->second.next);
    tunnels_.erase(it);
  }

  std::size_t held_as_previous(const primitives::RouterId& router) const { return held(previous_, router); }
  std::size_t held_as_next(const primitives::RouterId& router) const { return held(next_, router); }

 private:
  using Counts = std::unordered_map<primitives::RouterId, std::size_t>;
  struct Hops {
    std::optional<primitives::RouterId> previous;
    primitives::RouterId next;
  };

  static std::size_t held(const Counts& counts, const primitives::RouterId& router) {
    auto it = counts.find(router);
    return it == counts.end() ? 0 : it->second;
  }
  static void release(Counts& counts, const primitives::RouterId& router) {
    auto it = counts.find(router);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  }

  std::optional<std::size_t> share_;
  Counts previous_;
  Counts next_;
  std::unordered_map<ids::TunnelId, Hops> tunnels_;
};

}  // namespace korvalen_core::tunnel::transit
