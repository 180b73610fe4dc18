/*
 * Holds one client pool's tunnels and answers its requests for hops and tunnels, leaving hop
 * choice to the exploratory selector and borrowing that selector's tunnels when its own map for
 * the direction is empty. Adding a tunnel adds its hops to the shared usage counts; replacing,
 * removing or dropping it takes them out again. Test results go to the hops' profiles and to a
 * per-direction record that steers later choices. The maps here have no lock of their own, so
 * calls that change them must not overlap with other calls.
 */
#pragma once
// The selector of one client pool: its own live tunnel maps, the router-wide statistics and the
// exploratory pool's outbound tunnels through a clone of the exploratory selector. Its tunnels
// leave the router-wide counts when it is dropped with its pool.

#include <optional>
#include <utility>
#include <vector>

#include "korvalen-core/tunnel/pool/selector/exploratory_selector.hpp"

namespace korvalen_core::tunnel::pool::selector {

template <class R, class Handle>
class ClientSelector {
 public:
  using Exploratory = ExploratorySelector<R, Handle>;

  static ClientSelector create(Exploratory exploratory, Handle handle) {
    return ClientSelector(std::move(exploratory), std::move(handle));
  }
  ClientSelector(ClientSelector&& other) noexcept
      : inbound_(std::move(other.inbound_)),
        outbound_(std::move(other.outbound_)),
        inbound_tested_(std::move(other.inbound_tested_)),
        outbound_tested_(std::move(other.outbound_tested_)),
        handle_(std::move(other.handle_)),
        exploratory_(std::move(other.exploratory_)) {
    // The tunnels now belong to the new object, so the source must hold none: its destructor would
    // otherwise uncount them, through an exploratory_ whose shared state has been moved away.
    other.inbound_.clear();
    other.outbound_.clear();
  }
  ClientSelector& operator=(ClientSelector&&) = delete;
  ClientSelector(const ClientSelector&) = delete;
  // The body runs before exploratory_ is destroyed, so the shared counts can still be reached.
  ~ClientSelector() { remove_all_tunnels(); }

  std::optional<std::vector<Hop>> select_hops(std::size_t num_hops) {
    // Fast routers are tried before Standard ones, the reverse of the exploratory order; false
    // leaves routers from later buckets unshuffled in insecure mode.
    return exploratory_.select_hops_from(kClientBuckets, false, num_hops);
  }

  // The handle returned is that of the pool owning the tunnel: handle_ for an own one, the
  // exploratory pool's for a borrowed one. Empty only when neither pool has an outbound tunnel.
  std::optional<std::pair<ids::TunnelId, Handle>> select_outbound_tunnel() const {
    if (!outbound_.empty()) return std::pair{preferred_tunnel(outbound_, outbound_tested_)->first, handle_};
    return exploratory_.select_outbound_tunnel();
  }

  // Its own inbound tunnels first, else the exploratory pool's (whose context then receives the
  // reply).
  std::optional<ReplyTunnel<Handle>> select_inbound_tunnel() const {
    if (!inbound_.empty()) {
      const auto& [id, entry] = *preferred_tunnel(inbound_, inbound_tested_);
      return ReplyTunnel<Handle>{id, entry.gateway, handle_};
    }
    return exploratory_.select_inbound_tunnel();
  }

  // If id 7 is held with hops A, adding 7 with hops B counts B, finds the id taken, uncounts A,
  // stores B and forgets A's test result. try_emplace gets a copy because the replacement still
  // needs hops.
  void add_outbound_tunnel(ids::TunnelId id, HopSet hops) {
    exploratory_.add_tunnel(hops);
    auto [it, inserted] = outbound_.try_emplace(id, hops);
    if (!inserted) {
      exploratory_.remove_tunnel(it->second);
      it->second = std::move(hops);
      outbound_tested_.erase(id);
    }
  }
  void add_inbound_tunnel(ids::TunnelId gateway_tunnel, primitives::RouterId gateway, HopSet hops) {
    exploratory_.add_tunnel(hops);
    auto [it, inserted] = inbound_.try_emplace(gateway_tunnel, InboundEntry{gateway, hops});
    if (!inserted) {
      exploratory_.remove_tunnel(it->second.hops);
      it->second = InboundEntry{std::move(gateway), std::move(hops)};
      inbound_tested_.erase(gateway_tunnel);
    }
  }
  void remove_outbound_tunnel(ids::TunnelId id) {
    auto node = outbound_.extract(id);
    // An unknown id gives an empty node, so removing a tunnel twice lowers the counts once.
    if (!node.empty()) exploratory_.remove_tunnel(node.mapped());
    outbound_tested_.erase(id);
  }
  void remove_inbound_tunnel(ids::TunnelId gateway_tunnel) {
    auto node = inbound_.extract(gateway_tunnel);
    if (!node.empty()) exploratory_.remove_tunnel(node.mapped().hops);
    inbound_tested_.erase(gateway_tunnel);
  }
  void remove_all_tunnels() {
    for (const auto& [id, hops] : outbound_) exploratory_.remove_tunnel(hops);
    outbound_.clear();
    outbound_tested_.clear();
    for (const auto& [id, entry] : inbound_) exploratory_.remove_tunnel(entry.hops);
    inbound_.clear();
    inbound_tested_.clear();
  }

  void register_test_success(ids::TunnelId outbound, ids::TunnelId inbound) {
    register_test(outbound, inbound, TestResult::Success);
  }
  void register_test_failure(ids::TunnelId outbound, ids::TunnelId inbound) {
    register_test(outbound, inbound, TestResult::Failure);
  }
  // Its own tunnel, or the exploratory one it borrowed.
  void register_unreachable_outbound(ids::TunnelId outbound) {
    if (outbound_.contains(outbound)) {
      record_test_result(outbound_tested_, outbound, TestResult::Unreachable);
    } else {
      exploratory_.register_unreachable_outbound(outbound);
    }
  }

  const Handle& handle() const noexcept { return handle_; }

 private:
  ClientSelector(Exploratory exploratory, Handle handle)
      : handle_(std::move(handle)), exploratory_(std::move(exploratory)) {}

  // The two directions are handled independently: if the outbound tunnel is still held but the
  // inbound one is gone, the outbound result is counted and recorded while the inbound side only
  // logs a warning.
  void register_test(ids::TunnelId outbound, ids::TunnelId inbound, TestResult result) {
    auto& storage = exploratory_.profile_storage();
    if (auto it = outbound_.find(outbound); it != outbound_.end()) {
      count_test_result(storage, it->second, result);
      record_test_result(outbound_tested_, outbound, result);
    } else {
      KLOG_WARN(kSelectorTarget, missing_outbound_text(result), KV("outbound", outbound.value()));
    }
    if (auto it = inbound_.find(inbound); it != inbound_.end()) {
      count_test_result(storage, it->second.hops, result);
      record_test_result(inbound_tested_, inbound, result);
    } else {
      KLOG_WARN(kSelectorTarget, missing_inbound_text(result), KV("inbound", inbound.value()));
    }
  }

  InboundTunnels inbound_;
  OutboundTunnels outbound_;
  TestRecord inbound_tested_;
  TestRecord outbound_tested_;
  Handle handle_;
  Exploratory exploratory_;
};

}  // namespace korvalen_core::tunnel::pool::selector
