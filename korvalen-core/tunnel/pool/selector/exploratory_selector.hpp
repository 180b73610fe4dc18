#pragma once
// The selector of the router's exploratory pool. Clones share its live tunnel maps and the
// router-wide usage counts, which every client selector reads and writes through its clone.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvalen-core/ids/tunnel_id.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/pool/selector/select_hops.hpp"
#include "korvalen-core/tunnel/pool/selector/test_results.hpp"
#include "korvalen-core/tunnel/pool/selector/tunnel_usage.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::tunnel::pool::selector {

struct InboundEntry {
  primitives::RouterId gateway;
  HopSet hops;
};
using InboundTunnels = std::unordered_map<ids::TunnelId, InboundEntry>;
using OutboundTunnels = std::unordered_map<ids::TunnelId, HopSet>;

// An inbound tunnel that carries a build reply back, with the context of the pool that owns it.
template <class Handle>
struct ReplyTunnel {
  ids::TunnelId gateway_tunnel;
  primitives::RouterId gateway;
  Handle handle;
};

// One live tunnel of the exploratory pool as its selector knows it.
struct LiveTunnel {
  bool inbound = false;
  ids::TunnelId id;  // an inbound tunnel's gateway tunnel id
  HopSet hops;
};

template <class R, class Handle>
class ExploratorySelector {
 public:
  static ExploratorySelector create(profile::ProfileStorage<R> storage, Handle handle, bool insecure_tunnels,
                                    primitives::RouterId local_router) {
    return ExploratorySelector(std::move(storage), std::move(handle), insecure_tunnels, std::move(local_router));
  }

  std::optional<std::vector<Hop>> select_hops(std::size_t num_hops) { return select_hops_from(kExploratoryBuckets, true, num_hops); }

  // A live outbound tunnel of the shared map, preferably one whose latest test passed.
  std::optional<std::pair<ids::TunnelId, Handle>> select_outbound_tunnel() const {
    std::shared_lock guard(shared_->outbound_lock);
    if (shared_->outbound.empty()) return std::nullopt;
    return std::pair{preferred_tunnel(shared_->outbound, shared_->outbound_tested)->first, handle_};
  }

  // A live inbound tunnel of the shared map, expiring ones included, chosen the same way.
  std::optional<ReplyTunnel<Handle>> select_inbound_tunnel() const {
    std::shared_lock guard(shared_->inbound_lock);
    if (shared_->inbound.empty()) return std::nullopt;
    const auto& [id, entry] = *preferred_tunnel(shared_->inbound, shared_->inbound_tested);
    return ReplyTunnel<Handle>{id, entry.gateway, handle_};
  }

  void add_outbound_tunnel(ids::TunnelId id, HopSet hops) {
    add_tunnel(hops);
    std::unique_lock guard(shared_->outbound_lock);
    auto [it, inserted] = shared_->outbound.try_emplace(id, std::move(hops));
    if (!inserted) {
      // A replaced entry no longer counts.
      remove_tunnel(it->second);
      it->second = std::move(hops);
      shared_->outbound_tested.erase(id);
    }
  }
  void add_inbound_tunnel(ids::TunnelId gateway_tunnel, primitives::RouterId gateway, HopSet hops) {
    add_tunnel(hops);
    std::unique_lock guard(shared_->inbound_lock);
    auto [it, inserted] = shared_->inbound.try_emplace(gateway_tunnel, InboundEntry{gateway, hops});
    if (!inserted) {
      remove_tunnel(it->second.hops);
      it->second = InboundEntry{std::move(gateway), std::move(hops)};
      shared_->inbound_tested.erase(gateway_tunnel);
    }
  }
  void remove_outbound_tunnel(ids::TunnelId id) {
    std::unique_lock guard(shared_->outbound_lock);
    auto node = shared_->outbound.extract(id);
    if (!node.empty()) remove_tunnel(node.mapped());
    shared_->outbound_tested.erase(id);
  }
  void remove_inbound_tunnel(ids::TunnelId gateway_tunnel) {
    std::unique_lock guard(shared_->inbound_lock);
    auto node = shared_->inbound.extract(gateway_tunnel);
    if (!node.empty()) remove_tunnel(node.mapped().hops);
    shared_->inbound_tested.erase(gateway_tunnel);
  }
  // For a pool that shuts down: its live tunnels leave the router-wide counts.
  void remove_all_tunnels() {
    {
      std::unique_lock guard(shared_->outbound_lock);
      for (const auto& [id, hops] : shared_->outbound) remove_tunnel(hops);
      shared_->outbound.clear();
      shared_->outbound_tested.clear();
    }
    std::unique_lock guard(shared_->inbound_lock);
    for (const auto& [id, entry] : shared_->inbound) remove_tunnel(entry.hops);
    shared_->inbound.clear();
    shared_->inbound_tested.clear();
  }

  void register_test_success(ids::TunnelId outbound, ids::TunnelId inbound) {
    register_test(outbound, inbound, TestResult::Success);
  }
  void register_test_failure(ids::TunnelId outbound, ids::TunnelId inbound) {
    register_test(outbound, inbound, TestResult::Failure);
  }
  // A message sent through this outbound tunnel could not reach its first hop: the tunnel is
  // taken as broken until a test passes, without counting against any hop's profile.
  void register_unreachable_outbound(ids::TunnelId outbound) {
    std::unique_lock guard(shared_->outbound_lock);
    if (shared_->outbound.contains(outbound)) record_test_result(shared_->outbound_tested, outbound, TestResult::Unreachable);
  }

  // The router-wide statistics, for both selectors.
  void add_tunnel(const HopSet& hops) { shared_->usage.add_tunnel(hops); }
  void remove_tunnel(const HopSet& hops) { shared_->usage.remove_tunnel(hops); }
  bool can_select(const primitives::RouterId& id) const { return shared_->usage.can_select(id); }
  const TunnelUsage& usage() const noexcept { return shared_->usage; }

  // A copy of the exploratory pool's live tunnels, outbound first.
  std::vector<LiveTunnel> live_tunnels() const {
    std::vector<LiveTunnel> out;
    {
      std::shared_lock guard(shared_->outbound_lock);
      for (const auto& [id, hops] : shared_->outbound) out.push_back(LiveTunnel{false, id, hops});
    }
    std::shared_lock guard(shared_->inbound_lock);
    for (const auto& [id, entry] : shared_->inbound) out.push_back(LiveTunnel{true, id, entry.hops});
    return out;
  }

  bool insecure_tunnels() const noexcept { return insecure_tunnels_; }
  profile::ProfileStorage<R>& profile_storage() noexcept { return storage_; }
  const Handle& handle() const noexcept { return handle_; }

  // The selection itself, in a given bucket order; the client selector keeps the order of the
  // later buckets' routers.
  std::optional<std::vector<Hop>> select_hops_from(const BucketOrder& buckets, bool shuffle_extra,
                                                   std::size_t num_hops) {
    HopChoice choice{buckets, insecure_tunnels_, shuffle_extra, &shared_->usage, &local_router_};
    return selector::select_hops(storage_, choice, num_hops);
  }

 private:
  struct Shared {
    std::shared_mutex inbound_lock;
    InboundTunnels inbound;
    TestRecord inbound_tested;
    std::shared_mutex outbound_lock;
    OutboundTunnels outbound;
    TestRecord outbound_tested;
    TunnelUsage usage;
  };

  ExploratorySelector(profile::ProfileStorage<R> storage, Handle handle, bool insecure_tunnels,
                      primitives::RouterId local_router)
      : handle_(std::move(handle)),
        shared_(std::make_shared<Shared>()),
        storage_(std::move(storage)),
        insecure_tunnels_(insecure_tunnels),
        local_router_(std::move(local_router)) {}

  // Write locks: the maps' test records change with the counters.
  void register_test(ids::TunnelId outbound, ids::TunnelId inbound, TestResult result) {
    {
      std::unique_lock guard(shared_->outbound_lock);
      auto it = shared_->outbound.find(outbound);
      if (it != shared_->outbound.end()) {
        count_test_result(storage_, it->second, result);
        record_test_result(shared_->outbound_tested, outbound, result);
      } else {
        KLOG_WARN(kSelectorTarget, missing_outbound_text(result), KV("outbound", outbound.value()));
      }
    }
    std::unique_lock guard(shared_->inbound_lock);
    auto it = shared_->inbound.find(inbound);
    if (it != shared_->inbound.end()) {
      count_test_result(storage_, it->second.hops, result);
      record_test_result(shared_->inbound_tested, inbound, result);
    } else {
      KLOG_WARN(kSelectorTarget, missing_inbound_text(result), KV("inbound", inbound.value()));
    }
  }

  Handle handle_;
  std::shared_ptr<Shared> shared_;
  profile::ProfileStorage<R> storage_;
  bool insecure_tunnels_;
  primitives::RouterId local_router_;
};

}  // namespace korvalen_core::tunnel::pool::selector
