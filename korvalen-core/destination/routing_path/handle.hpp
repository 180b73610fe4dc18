#pragma once
// RoutingPathHandle: chooses and keeps the routing path of one stream to one remote destination.
//
// The handle keeps a private table of our outbound tunnels and of the remote's leases, each with
// a class, fed by the commands of the destination's RoutingPathManager. A path is one outbound
// tunnel and one lease, each drawn at random from the best class that has an entry with more than
// 30 s left: outbound tunnels that are built, then expiring ones, then failing ones; leases, then
// failing leases. When it knows no usable lease it asks the destination for the remote's lease
// set, one lookup at a time, and gives up after three lookups in a row have failed.
//
// A handle is used by one task (its stream); every operation but `bind` is synchronous and never
// waits.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "korvalen-core/destination/routing_path/types.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-base/task/poll.hpp"
#include "korvalen-base/task/waker.hpp"

namespace korvalen_core::destination::routing_path {

inline constexpr const char* kRoutingPathLogTarget = "korvalen::destination::routing-path";

template <class R>
class RoutingPathHandle {
 public:
  using Timer = typename R::Timer;
  using Table = std::map<TunnelId, TunnelKind>;

  RoutingPathHandle(DestinationId destination_id, RoutingPathHandleContext context)
      : request_tx_(std::move(context.request_tx)),
        destination_id_(std::move(destination_id)),
        command_rx_(std::move(context.command_rx)) {
    for (const auto& lease : context.leases) {
      tunnels_.insert_or_assign(lease.tunnel_id, tunnel_kind::Inbound{lease.tunnel_id, lease.expires});
    }
    for (const auto& id : context.outbound_tunnels) tunnels_.insert_or_assign(id, tunnel_kind::Outbound{id});
    for (const auto& expiring : context.expiring_tunnels) {
      tunnels_.insert_or_assign(expiring.tunnel_id,
                                tunnel_kind::ExpiringOutbound{expiring.tunnel_id, expiring.expires});
    }
    bound_leases();
  }

  RoutingPathHandle(RoutingPathHandle&&) noexcept = default;
  RoutingPathHandle& operator=(RoutingPathHandle&&) noexcept = default;

  // Asks the destination for a handle bound to `destination_id`, waiting for a free request
  // slot and for the answer; nothing when the destination is gone. For streams that have no
  // access to the destination itself (inbound streams).
  static korvalen_base::task::Async<std::optional<RoutingPathHandle>> bind(RequestSender request_tx,
                                                                         DestinationId destination_id) {
    // The request is built before the co_await: with g++ 12, a reply sender moved into an
    // aggregate temporary inside the co_await expression was released on the way.
    auto reply = korvalen_base::task::oneshot<RoutingPathHandleContext>();
    RoutingPathRequest request{RoutingPathRequest::BindHandle{destination_id, std::move(reply.first)}};
    auto send = request_tx.send(std::move(request));
    auto refused = co_await send;
    if (refused) co_return std::nullopt;
    auto context = co_await reply.second;
    if (!context) co_return std::nullopt;
    co_return RoutingPathHandle(std::move(destination_id), std::move(*context));
  }

  // The current path, or a fresh selection when there is none.
  std::optional<RoutingPath> routing_path() {
    if (routing_path_) return routing_path_;
    return select();
  }

  // Selects afresh; the new path replaces the current one. Nothing when no outbound tunnel or no
  // lease qualifies (then a lease-set lookup is asked for, unless one runs).
  std::optional<RoutingPath> select() {
    using namespace tunnel_kind;
    auto threshold = R::time_since_epoch() + kEndMargin;
    std::vector<TunnelId> available, expiring, failing;
    for (const auto& [id, kind] : tunnels_) {
      if (std::holds_alternative<Outbound>(kind)) {
        available.push_back(id);
      } else if (const auto* e = std::get_if<ExpiringOutbound>(&kind)) {
        if (e->expires > threshold) expiring.push_back(id);
      } else if (const auto* f = std::get_if<FailingOutbound>(&kind)) {
        if (!f->expires || *f->expires > threshold) failing.push_back(id);
      }
    }
    KLOG_TRACE(kRoutingPathLogTarget, "attempt to select outbound tunnel", KV("destination_id", destination_id_),
               KV("num_available", available.size()), KV("num_expiring", expiring.size()),
               KV("num_failing", failing.size()));
    const auto* outbound_class = !available.empty() ? &available : !expiring.empty() ? &expiring : &failing;
    if (outbound_class->empty()) {
      KLOG_DEBUG(kRoutingPathLogTarget, "no outbound tunnels", KV("destination_id", destination_id_));
      return std::nullopt;
    }
    const TunnelId outbound = pick(*outbound_class);

    threshold = R::time_since_epoch() + kEndMargin;
    std::vector<TunnelExpiry> leases, failing_leases;
    for (const auto& [id, kind] : tunnels_) {
      if (const auto* in = std::get_if<Inbound>(&kind)) {
        if (in->expires > threshold) leases.push_back({id, in->expires});
      } else if (const auto* f = std::get_if<FailingInbound>(&kind)) {
        if (f->expires > threshold) failing_leases.push_back({id, f->expires});
      }
    }
    KLOG_TRACE(kRoutingPathLogTarget, "attempt to select inbound tunnel", KV("destination_id", destination_id_),
               KV("num_available", leases.size()), KV("num_failing", failing_leases.size()));
    const auto* lease_class = !leases.empty() ? &leases : &failing_leases;
    if (lease_class->empty()) {
      request_lease_set();
      return std::nullopt;
    }
    const TunnelExpiry lease = pick(*lease_class);

    const auto now = R::time_since_epoch();
    const auto left = lease.expires - now - kEndMargin;
    refresh_timer_.reset();
    refresh_timer_.emplace(R::timer(left > Duration::zero() ? left : Duration::zero()));
    routing_path_ = RoutingPath{destination_id_, lease.tunnel_id, outbound};
    return routing_path_;
  }

  // The stream reports that the current path does not work: both of its ends move to the
  // failing classes and a new path is selected. When that finds nothing, the old path stays.
  std::optional<RoutingPath> mark_failing() {
    using namespace tunnel_kind;
    if (!routing_path_) return select();
    const auto inbound = routing_path_->inbound;
    const auto outbound = routing_path_->outbound;
    KLOG_DEBUG(kRoutingPathLogTarget, "marking routing path as failing", KV("destination_id", destination_id_),
               KV("inbound", inbound), KV("outbound", outbound));
    refresh_timer_.reset();

    auto in_entry = take(inbound);
    if (const auto* in = in_entry ? std::get_if<Inbound>(&*in_entry) : nullptr) {
      tunnels_.emplace(inbound, FailingInbound{inbound, in->expires});
    } else if (const auto* f = in_entry ? std::get_if<FailingInbound>(&*in_entry) : nullptr) {
      tunnels_.emplace(inbound, *f);
    } else {
      KLOG_WARN(kRoutingPathLogTarget, "invalid tunnel kind for inbound tunnel", KV("destination_id", destination_id_),
                KV("inbound", inbound), KV("kind", debug(in_entry)));
    }

    auto out_entry = take(outbound);
    if (out_entry && std::holds_alternative<Outbound>(*out_entry)) {
      tunnels_.emplace(outbound, FailingOutbound{outbound, std::nullopt});
    } else if (const auto* e = out_entry ? std::get_if<ExpiringOutbound>(&*out_entry) : nullptr) {
      tunnels_.emplace(outbound, FailingOutbound{outbound, e->expires});
    } else if (const auto* f = out_entry ? std::get_if<FailingOutbound>(&*out_entry) : nullptr) {
      tunnels_.emplace(outbound, *f);
    } else {
      KLOG_WARN(kRoutingPathLogTarget, "invalid tunnel kind for outbound tunnel", KV("destination_id", destination_id_),
                KV("outbound", outbound), KV("kind", debug(out_entry)));
    }
    return select();
  }

  // Takes in the answer of the running lease-set lookup, the refresh timer and the manager's
  // commands. Ready (finished) when the destination is gone or three lookups in a row failed.
  korvalen_base::task::Poll<korvalen_base::task::Unit> poll_events(korvalen_base::task::Context& cx) {
    using korvalen_base::task::Pending;
    using korvalen_base::task::Unit;
    if (pending_query_) {
      auto answer = pending_query_->poll(cx);
      if (answer.is_ready()) {
        auto result = answer.take();
        pending_query_.reset();
        if (!result) {
          KLOG_WARN(kRoutingPathLogTarget, "lease set query channel closed", KV("destination_id", destination_id_));
        } else if (result->ok()) {
          num_retries_ = 0;
        } else if (num_retries_ >= kMaxLeaseSetQueries) {
          KLOG_WARN(kRoutingPathLogTarget, "failed to find remote lease set after multiple retries",
                    KV("destination_id", destination_id_), KV("num_retries", num_retries_),
                    KV("error", result->error()));
          return Unit{};
        }
      }
    }
    if (refresh_timer_ && refresh_timer_->poll(cx).is_ready()) {
      KLOG_DEBUG(kRoutingPathLogTarget, "inbound tunnel of current routing about to expire, invalidate routing path",
                 KV("destination_id", destination_id_));
      invalidate();
    }
    for (;;) {
      auto received = command_rx_.poll_recv(cx);
      if (received.is_pending()) return Pending;
      auto command = received.take();
      if (!command) return Unit{};
      apply(std::move(*command));
    }
  }

  const DestinationId& destination_id() const noexcept { return destination_id_; }
  std::uint32_t num_retries() const noexcept { return num_retries_; }
  bool query_pending() const noexcept { return pending_query_.has_value(); }
  const Table& tunnels() const noexcept { return tunnels_; }

 private:
  template <class T>
  static T pick(const std::vector<T>& candidates) {
    const auto draw = static_cast<std::uint32_t>(R::random_u64());
    return candidates[draw % candidates.size()];
  }

  std::optional<TunnelKind> take(TunnelId id) {
    auto node = tunnels_.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

  void invalidate() {
    routing_path_.reset();
    refresh_timer_.reset();
  }

  // No usable lease: ask the destination for the remote's lease set, unless a lookup runs.
  void request_lease_set() {
    if (pending_query_) {
      KLOG_TRACE(kRoutingPathLogTarget, "no inbound tunnels but lease set is being queried",
                 KV("destination_id", destination_id_), KV("num_retries", num_retries_));
      return;
    }
    auto [reply_tx, reply_rx] = korvalen_base::task::oneshot<LeaseSetQueryResult>();
    auto refused = request_tx_.try_send(
        RoutingPathRequest{RoutingPathRequest::LeaseSetQuery{destination_id_, std::move(reply_tx)}});
    if (refused) {
      KLOG_WARN(kRoutingPathLogTarget, "no inbound tunnels and failed to start lease set query",
                KV("destination_id", destination_id_), KV("num_retries", num_retries_),
                KV("error", refused->is_full() ? error::ChannelError::Full : error::ChannelError::Closed));
      return;
    }
    KLOG_DEBUG(kRoutingPathLogTarget, "no inbound tunnels, starting lease set query", KV("destination_id", destination_id_),
               KV("num_retries", num_retries_));
    pending_query_.emplace(std::move(reply_rx));
    ++num_retries_;
  }

  void apply(RoutingPathCommand command) {
    using namespace tunnel_kind;
    if (auto* fresh = std::get_if<RoutingPathCommand::NewLeases>(&command.kind)) {
      if (routing_path_ && is<FailingInbound>(routing_path_->inbound)) {
        KLOG_DEBUG(kRoutingPathLogTarget, "new inbound tunnel built, invalidate routing path",
                   KV("destination_id", destination_id_), KV("inbound", routing_path_->inbound));
        invalidate();
      }
      for (const auto& lease : fresh->leases) {
        tunnels_.insert_or_assign(lease.tunnel_id, Inbound{lease.tunnel_id, lease.expires});
      }
      const auto now = R::time_since_epoch();
      std::erase_if(tunnels_, [&](const auto& entry) {
        if (routing_path_ && entry.first == routing_path_->inbound) return false;
        const auto end = lease_end(entry.second);
        return end && *end <= now;
      });
      bound_leases();
    } else if (auto* built = std::get_if<RoutingPathCommand::OutboundTunnelBuilt>(&command.kind)) {
      if (routing_path_ && (is<ExpiringOutbound>(routing_path_->outbound) || is<FailingOutbound>(routing_path_->outbound))) {
        KLOG_DEBUG(kRoutingPathLogTarget, "new outbound tunnel built, invalidate routing path",
                   KV("destination_id", destination_id_), KV("outbound", routing_path_->outbound));
        invalidate();
      }
      tunnels_.insert_or_assign(built->tunnel_id, Outbound{built->tunnel_id});
    } else if (auto* expiring = std::get_if<RoutingPathCommand::OutboundTunnelExpiring>(&command.kind)) {
      tunnels_.insert_or_assign(expiring->tunnel_id, ExpiringOutbound{expiring->tunnel_id, expiring->expires});
      if (routing_path_ && routing_path_->outbound == expiring->tunnel_id) {
        KLOG_TRACE(kRoutingPathLogTarget, "outbound tunnel about to expire, invalidate routing path",
                   KV("destination_id", destination_id_), KV("tunnel_id", expiring->tunnel_id));
        invalidate();
      }
    } else if (auto* expired = std::get_if<RoutingPathCommand::OutboundTunnelExpired>(&command.kind)) {
      tunnels_.erase(expired->tunnel_id);
      if (routing_path_ && routing_path_->outbound == expired->tunnel_id) {
        KLOG_WARN(kRoutingPathLogTarget, "outbound tunnel expired, invalidate routing path",
                  KV("destination_id", destination_id_), KV("tunnel_id", expired->tunnel_id));
        invalidate();
      }
    }
  }

  template <class Kind>
  bool is(TunnelId id) const {
    auto it = tunnels_.find(id);
    return it != tunnels_.end() && std::holds_alternative<Kind>(it->second);
  }

  // The end of a lease entry; nothing for our own tunnels.
  static std::optional<Duration> lease_end(const TunnelKind& kind) {
    if (const auto* in = std::get_if<tunnel_kind::Inbound>(&kind)) return in->expires;
    if (const auto* f = std::get_if<tunnel_kind::FailingInbound>(&kind)) return f->expires;
    return std::nullopt;
  }

  // A remote that keeps sending lease sets with new tunnel ids must not grow the table without
  // end: beyond the cap the leases that end first go, never the current path's.
  void bound_leases() {
    std::vector<TunnelExpiry> leases;
    for (const auto& [id, kind] : tunnels_) {
      if (auto end = lease_end(kind); end && !(routing_path_ && routing_path_->inbound == id)) {
        leases.push_back({id, *end});
      }
    }
    const std::size_t keep = routing_path_ ? kMaxLeasesPerRemote - 1 : kMaxLeasesPerRemote;
    if (leases.size() <= keep) return;
    std::sort(leases.begin(), leases.end(), [](const TunnelExpiry& a, const TunnelExpiry& b) {
      return a.expires != b.expires ? a.expires < b.expires : a.tunnel_id < b.tunnel_id;
    });
    for (std::size_t i = 0; i < leases.size() - keep; ++i) tunnels_.erase(leases[i].tunnel_id);
  }

  RequestSender request_tx_;
  DestinationId destination_id_;
  CommandReceiver command_rx_;
  Table tunnels_;
  std::optional<Timer> refresh_timer_;
  std::optional<korvalen_base::task::OneshotReceiver<LeaseSetQueryResult>> pending_query_;
  std::uint32_t num_retries_ = 0;
  std::optional<RoutingPath> routing_path_;
};

}  // namespace korvalen_core::destination::routing_path
