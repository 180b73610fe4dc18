#pragma once
// RoutingPathManager: the destination's side of its routing-path handles.
//
// It keeps what the destination knows about both ends of a path (our outbound tunnels, and the
// leases learned for each remote) and pushes every change to the handles. It has no task or
// timer of its own: the destination's event loop feeds it the pool's outbound-tunnel events and
// the results of lease-set lookups, polls it for the handles' requests (yielding the remotes
// whose lease set a handle asked for) and calls `on_maintenance` on its 120-s tick.
//
// Sends to handles never wait: a handle whose 128 command slots are full misses that command
// (counted), and a handle that is gone is forgotten at the next command meant for it.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvalen-core/destination/routing_path/handle.hpp"
#include "korvalen-core/destination/routing_path/types.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-base/task/poll.hpp"
#include "korvalen-base/task/waker.hpp"

namespace korvalen_core::destination::routing_path {

// What the manager dropped or refused to keep.
struct RoutingPathCounters {
  std::uint64_t dropped_commands = 0;  // a handle's command channel was full
  std::uint64_t dropped_leases = 0;    // beyond the leases kept per remote
  std::uint64_t unstored_remotes = 0;  // leases of a new remote beyond the remotes kept
};

template <class R>
class RoutingPathManager {
 public:
  using Handle = RoutingPathHandle<R>;

  RoutingPathManager(DestinationId local, const std::vector<TunnelId>& outbound_tunnels)
      : local_(std::move(local)), outbound_tunnels_(outbound_tunnels.begin(), outbound_tunnels.end()) {
    auto [tx, rx] = korvalen_base::task::channel<RoutingPathRequest>(kRequestChannelCapacity);
    request_tx_ = std::move(tx);
    request_rx_ = std::move(rx);
  }

  RoutingPathManager(RoutingPathManager&&) noexcept = default;
  RoutingPathManager& operator=(RoutingPathManager&&) noexcept = default;

  // A new handle bound to `remote`, for the owner of the destination (outbound streams).
  Handle handle(const DestinationId& remote) { return Handle(remote, bind_context(remote)); }

  // A sender of the request channel, for `RoutingPathHandle::bind` in tasks that have no access
  // to the destination.
  RequestSender request_sender() const { return request_tx_; }

  void on_outbound_tunnel_built(TunnelId tunnel_id) {
    KLOG_TRACE(kRoutingPathLogTarget, "outbound tunnel built", KV("local", local_), KV("tunnel_id", tunnel_id));
    outbound_tunnels_.insert(tunnel_id);
    broadcast_all(RoutingPathCommand{RoutingPathCommand::OutboundTunnelBuilt{tunnel_id}});
  }

  void on_outbound_tunnel_expiring(TunnelId tunnel_id) {
    KLOG_TRACE(kRoutingPathLogTarget, "outbound tunnel about to expire", KV("local", local_), KV("tunnel_id", tunnel_id));
    const auto expires = R::time_since_epoch() + kExpiringTunnelLifetime;
    expiring_tunnels_.push_back({tunnel_id, expires});
    outbound_tunnels_.erase(tunnel_id);
    broadcast_all(RoutingPathCommand{RoutingPathCommand::OutboundTunnelExpiring{tunnel_id, expires}});
  }

  void on_outbound_tunnel_expired(TunnelId tunnel_id) {
    KLOG_TRACE(kRoutingPathLogTarget, "outbound tunnel expired", KV("local", local_), KV("tunnel_id", tunnel_id));
    std::erase_if(expiring_tunnels_, [&](const TunnelExpiry& e) { return e.tunnel_id == tunnel_id; });
    broadcast_all(RoutingPathCommand{RoutingPathCommand::OutboundTunnelExpired{tunnel_id}});
  }

  // Serves the handles' requests; ready with a remote whose lease set must be looked up. Never
  // ends: the manager holds a sender of its own request channel.
  korvalen_base::task::Poll<DestinationId> poll_next(korvalen_base::task::Context& cx) {
    using korvalen_base::task::Pending;
    for (;;) {
      auto received = request_rx_.poll_recv(cx);
      if (received.is_pending()) return Pending;
      auto request = received.take();
      if (!request) return Pending;
      if (auto* bind = std::get_if<RoutingPathRequest::BindHandle>(&request->kind)) {
        KLOG_DEBUG(kRoutingPathLogTarget, "bind routing path handle to destination", KV("destination_id", bind->destination_id));
        if (bind->reply.send(bind_context(bind->destination_id))) {
          KLOG_DEBUG(kRoutingPathLogTarget, "failed to send context for routing path handle",
                     KV("destination_id", bind->destination_id), KV("error", error::ChannelError::Closed));
        }
      } else if (auto* query = std::get_if<RoutingPathRequest::LeaseSetQuery>(&request->kind)) {
        auto it = pending_queries_.find(query->destination_id);
        if (it != pending_queries_.end()) {
          KLOG_TRACE(kRoutingPathLogTarget, "lease set query already in progress", KV("destination_id", query->destination_id));
          it->second.push_back(std::move(query->reply));
          continue;
        }
        KLOG_DEBUG(kRoutingPathLogTarget, "starting lease set query", KV("destination_id", query->destination_id));
        std::vector<korvalen_base::task::OneshotSender<LeaseSetQueryResult>> subscribers;
        subscribers.push_back(std::move(query->reply));
        pending_queries_.emplace(query->destination_id, std::move(subscribers));
        return query->destination_id;
      }
    }
  }

  // A lookup of `remote`'s lease set ended (or the remote delivered its lease set itself):
  // answers the handles waiting for it, and on success stores the leases and hands them to the
  // remote's handles.
  void on_lease_set_query_result(const DestinationId& remote, const LeaseSetQueryOutcome& result) {
    std::vector<korvalen_base::task::OneshotSender<LeaseSetQueryResult>> subscribers;
    if (auto it = pending_queries_.find(remote); it != pending_queries_.end()) {
      subscribers = std::move(it->second);
      pending_queries_.erase(it);
    }
    if (!result.ok()) {
      if (!subscribers.empty()) {
        KLOG_DEBUG(kRoutingPathLogTarget, "lease set query failed", KV("destination_id", remote), KV("error", result.error()),
                   KV("num_subscribers", subscribers.size()));
      }
      for (auto& subscriber : subscribers) (void)subscriber.send(korvalen_base::result::err(result.error()));
      return;
    }
    if (!subscribers.empty()) {
      KLOG_DEBUG(kRoutingPathLogTarget, "lease set query succeeded", KV("destination_id", remote),
                 KV("num_subscribers", subscribers.size()));
    }
    for (auto& subscriber : subscribers) (void)subscriber.send(LeaseSetQueryResult());

    store_leases(remote, result.value());

    if (auto it = handles_.find(remote); it != handles_.end()) {
      RoutingPathCommand::NewLeases fresh;
      fresh.leases.reserve(result.value().size());
      for (const auto& lease : result.value()) fresh.leases.push_back({lease.tunnel_id, lease.expires});
      broadcast(it->second, RoutingPathCommand{std::move(fresh)});
    }
  }

  // The remote stopped answering on the leases learned for it: new handles start without them
  // (and ask for the remote's lease set); handles already bound keep their own.
  void forget_leases(const DestinationId& remote) { remote_leases_.erase(remote); }

  // The destination's 120-s tick: drops the leases that have ended (ending exactly now counts),
  // remotes left without leases, the senders of handles that are gone and remotes left without
  // handles.
  void on_maintenance() {
    const auto now = R::time_since_epoch();
    for (auto it = remote_leases_.begin(); it != remote_leases_.end();) {
      std::erase_if(it->second, [&](const Lease& lease) { return lease.expires <= now; });
      it = it->second.empty() ? remote_leases_.erase(it) : std::next(it);
    }
    for (auto it = handles_.begin(); it != handles_.end();) {
      std::erase_if(it->second, [](const CommandSender& sender) { return sender.is_closed(); });
      it = it->second.empty() ? handles_.erase(it) : std::next(it);
    }
  }

  const DestinationId& local() const noexcept { return local_; }
  const std::set<TunnelId>& outbound_tunnels() const noexcept { return outbound_tunnels_; }
  const std::vector<TunnelExpiry>& expiring_tunnels() const noexcept { return expiring_tunnels_; }
  // The stored leases of a remote, in stored order; empty when none is known.
  std::vector<Lease> remote_leases(const DestinationId& remote) const {
    auto it = remote_leases_.find(remote);
    return it == remote_leases_.end() ? std::vector<Lease>{} : it->second;
  }
  std::size_t num_remotes() const noexcept { return remote_leases_.size(); }
  std::size_t num_handle_entries() const noexcept { return handles_.size(); }
  const RoutingPathCounters& counters() const noexcept { return counters_; }

 private:
  // Registers a new command channel for a handle of `remote` and what the handle starts from.
  RoutingPathHandleContext bind_context(const DestinationId& remote) {
    auto [tx, rx] = korvalen_base::task::channel<RoutingPathCommand>(kCommandChannelCapacity);
    handles_[remote].push_back(std::move(tx));
    RoutingPathHandleContext context;
    if (auto it = remote_leases_.find(remote); it != remote_leases_.end()) {
      context.leases.reserve(it->second.size());
      for (const auto& lease : it->second) context.leases.push_back({lease.tunnel_id, lease.expires});
    }
    context.command_rx = std::move(rx);
    context.request_tx = request_tx_;
    context.outbound_tunnels.assign(outbound_tunnels_.begin(), outbound_tunnels_.end());
    context.expiring_tunnels = expiring_tunnels_;
    return context;
  }

  // One lease per tunnel id (a newer report replaces the stored one), ended ones dropped, at
  // most kMaxLeasesPerRemote (the one ending first goes).
  void store_leases(const DestinationId& remote, const std::vector<Lease>& leases) {
    auto it = remote_leases_.find(remote);
    if (it == remote_leases_.end()) {
      if (remote_leases_.size() >= kMaxRemotes) {
        ++counters_.unstored_remotes;
        return;
      }
      it = remote_leases_.emplace(remote, std::vector<Lease>{}).first;
    }
    auto& stored = it->second;
    for (const auto& lease : leases) {
      KLOG_TRACE(kRoutingPathLogTarget, "register new lease", KV("local", local_), KV("remote", remote),
                 KV("ibgw_router_id", lease.router_id), KV("ibgw_tunnel_id", lease.tunnel_id));
      auto same = std::find_if(stored.begin(), stored.end(),
                               [&](const Lease& known) { return known.tunnel_id == lease.tunnel_id; });
      if (same != stored.end()) {
        *same = lease;
      } else {
        stored.push_back(lease);
      }
    }
    const auto now = R::time_since_epoch();
    std::erase_if(stored, [&](const Lease& lease) { return lease.expires <= now; });
    while (stored.size() > kMaxLeasesPerRemote) {
      auto first_end = std::min_element(stored.begin(), stored.end(),
                                        [](const Lease& a, const Lease& b) { return a.expires < b.expires; });
      stored.erase(first_end);
      ++counters_.dropped_leases;
    }
  }

  void broadcast_all(const RoutingPathCommand& command) {
    for (auto& [remote, senders] : handles_) broadcast(senders, command);
  }

  void broadcast(std::vector<CommandSender>& senders, const RoutingPathCommand& command) {
    std::erase_if(senders, [&](CommandSender& sender) {
      auto refused = sender.try_send(command);
      if (!refused) return false;
      if (refused->is_full()) {
        ++counters_.dropped_commands;
        return false;
      }
      return true;
    });
  }

  DestinationId local_;
  RequestSender request_tx_;
  RequestReceiver request_rx_;
  std::vector<TunnelExpiry> expiring_tunnels_;
  std::unordered_map<DestinationId, std::vector<Lease>> remote_leases_;
  std::set<TunnelId> outbound_tunnels_;
  std::unordered_map<DestinationId, std::vector<korvalen_base::task::OneshotSender<LeaseSetQueryResult>>>
      pending_queries_;
  std::unordered_map<DestinationId, std::vector<CommandSender>> handles_;
  RoutingPathCounters counters_;
};

}  // namespace korvalen_core::destination::routing_path
