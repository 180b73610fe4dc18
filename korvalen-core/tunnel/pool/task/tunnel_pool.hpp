/*
 * Runs a tunnel pool as one pollable task. `create` gathers config, context, selector and routing
 * table into one heap-held state; `poll` empties each source in turn and hands what it finds to
 * the `on_*` handlers. Those keep the tunnel maps, expiring sets, selector, timers and metrics in
 * step, and tell the owner when tunnels are built, close to expiry or gone. Both build handlers
 * add to a failure count that lives for one poll and can bring maintenance forward. An outbound
 * tunnel leaves when its timer fires, an inbound one when its own task ends.
 */
#pragma once
// TunnelPool: the task that runs one tunnel pool (the exploratory pool, or one client pool),
// generic over its hop selector. Each poll drains, in this fixed order: outbound build results,
// inbound build results, ended inbound tunnels, the owner's messages, tunnel test results,
// tunnel timers; then it looks at the shutdown request, the refresh tick and the maintenance
// timer. Maintenance runs every 10 seconds, and at once in a pass that saw a build fail (or, when
// the previous run was less than a second ago, a second after it), at most once per pass. Every
// change is reported to the owner; no send waits.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-core/tunnel/pool/selector/tunnel_usage.hpp"
#include "korvalen-core/tunnel/pool/send_loop.hpp"
#include "korvalen-core/tunnel/pool/shutdown.hpp"
#include "korvalen-core/tunnel/pool/task/maintenance.hpp"
#include "korvalen-core/tunnel/pool/task/pool_state.hpp"
#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::tunnel::pool::task {

// `R` supplies the clocks and timers, and `Selector` must accept the add, remove and register
// calls made below. `Output` carries no data: a ready `poll` only says that the pool has ended.
template <class R, class Selector>
class TunnelPool {
 public:
  using Output = korvalen_base::task::Unit;
  using State = PoolState<R, Selector>;

  static std::pair<TunnelPool, TunnelPoolHandle> create(TunnelPoolParts parts, Selector selector,
                                                        const TunnelRoutingTable& routing_table,
                                                        router_context::RouterContext<R> router_ctx) {
    // `c` refers into `parts.config`, which is moved from a few lines down, so it must not be read
    // after that.
    const auto& c = parts.config;
    KLOG_DEBUG(kTarget, "create tunnel pool", KV("name", c.name), KV("num_inbound", c.num_inbound),
               KV("num_inbound_hops", c.num_inbound_hops), KV("num_outbound", c.num_outbound),
               KV("num_outbound_hops", c.num_outbound_hops));
    auto handle = std::move(parts.handle);
    auto state = std::make_unique<State>(std::move(parts.config), std::move(selector), std::move(parts.context),
                                         routing_table, std::move(router_ctx), std::move(parts.shutdown_rx));
    return {TunnelPool(std::move(state)), std::move(handle)};
  }

  // Moving a pool moves only the pointer, so the state keeps its address. A moved-from pool holds
  // null, and calling `poll` or `state` on it would dereference that.
  TunnelPool(TunnelPool&&) noexcept = default;
  TunnelPool& operator=(TunnelPool&&) noexcept = default;

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    auto& s = *state_;
    std::size_t failures = 0;

    // An exhausted build stream only ends its loop. Such a stream may simply have no build in
    // flight, and maintenance further down can add some.
    for (;;) {
      auto next = s.pending_outbound.poll_next(cx);
      if (next.is_pending()) break;
      auto result = next.take();
      if (!result) break;
      on_outbound_result(std::move(*result), failures);
    }
    for (;;) {
      auto next = s.pending_inbound.poll_next(cx);
      if (next.is_pending()) break;
      auto result = next.take();
      if (!result) break;
      on_inbound_result(std::move(*result), failures);
    }
    for (;;) {
      auto next = s.inbound_tunnel_tasks.poll_next(cx);
      if (next.is_pending()) break;
      auto ended = next.take();
      // Here the end of the stream finishes the whole task, unlike the build loops above. The test
      // and timer loops below do the same.
      if (!ended) return Output{};
      on_inbound_ended(ended->first, ended->second);
    }
    // Messages come after the build results, so a message can already use an outbound tunnel
    // completed in this same pass. They come before the timers, so a tunnel whose expiry is due in
    // this pass can still carry them.
    for (;;) {
      auto next = s.context.poll_message(cx);
      if (next.is_pending()) break;
      auto message = next.take();
      if (!message) break;
      on_pool_message(std::move(*message));
    }
    for (;;) {
      auto next = s.tunnel_tests.poll_next(cx);
      if (next.is_pending()) break;
      auto outcome = next.take();
      if (!outcome) return Output{};
      on_test_outcome(std::move(*outcome));
    }
    for (;;) {
      auto next = s.tunnel_timers.poll_next(cx);
      if (next.is_pending()) break;
      auto event = next.take();
      if (!event) return Output{};
      on_timer(*event);
    }
    // A pool without a shutdown receiver skips this branch. The check stands before maintenance,
    // so a pool that is told to stop does not start another round of it.
    if (s.shutdown_rx && s.shutdown_rx->poll(cx).is_ready()) {
      std::vector<ids::TunnelId> local_ids;
      local_ids.reserve(s.inbound_tunnels.size());
      // The map is keyed by the gateway's tunnel id, but the routing table knows inbound tunnels
      // by the local id, so the local ids are collected.
      for (const auto& [gateway_tunnel, entry] : s.inbound_tunnels) local_ids.push_back(entry.local);
      confirm_shutdown(s.context, s.name(), local_ids, s.routing_table);
      return Output{};
    }
    if (s.event_handle.poll_tick(cx).is_ready()) {
      // `exchange` returns the count and zeroes it, so a tick reports just the builds that ended
      // since the previous tick.
      s.event_handle.tunnels_built(std::exchange(s.num_builds_succeeded, 0));
      s.event_handle.tunnel_build_failures(std::exchange(s.num_builds_failed, 0));
    }
    if (s.maintenance_timer.poll(cx).is_ready()) {
      // The new timer is polled once at once so that it knows which task to wake. Without that
      // poll, an otherwise idle pool could miss its next maintenance.
      s.maintenance_timer = R::timer(kMaintenancePeriod);
      (void)s.maintenance_timer.poll(cx);
      run_maintenance();
    } else if (failures > 0 || s.failure_maintenance_timer) {
      // Also entered without a new failure while a delayed run is waiting, because its timer has
      // to be polled on later passes too.
      maintain_after_failure(cx);
    }
    return korvalen_base::task::Pending;
  }

  // The pool's state, for tests that look inside a pool they drive themselves.
  const State& state() const noexcept { return *state_; }
  State& state() noexcept { return *state_; }

 private:
  explicit TunnelPool(std::unique_ptr<State> state) : state_(std::move(state)) {}

  // Callers use this when an event could not be sent. The event is not retried, and the change
  // already made to the pool's state stands.
  void warn_owner(std::string_view text, std::string_view id_name, ids::TunnelId id,
                  const error::ChannelError& error) const {
    KLOG_WARN(kTarget, text, KV("name", state_->name()), KV(id_name, id.value()), KV("error", error::debug(error)));
  }

  void run_maintenance() {
    auto& s = *state_;
    // Set before the work starts, so the gap after a failure is measured from the start of a run.
    s.last_maintenance = R::now();
    // Any run also covers a delayed one still waiting, so its timer is dropped instead of causing
    // a second run shortly afterwards.
    s.failure_maintenance_timer.reset();
    maintain_pool(s);
  }

  // Maintenance that failed builds ask for: at once, unless the previous run was less than the
  // gap ago; then when the gap has passed.
  void maintain_after_failure(korvalen_base::task::Context& cx) {
    auto& s = *state_;
    if (!s.failure_maintenance_timer) {
      const auto since = s.last_maintenance.elapsed();
      if (since >= kFailureMaintenanceGap) {
        run_maintenance();
        return;
      }
      // `since` is below the gap here, so the delay is positive: with a one-second gap, a failure
      // 300 ms after the last run waits 700 ms. Failures that arrive meanwhile find the timer set
      // and share that run.
      s.failure_maintenance_timer.emplace(
          R::timer(std::chrono::duration_cast<korvalen_base::task::Duration>(kFailureMaintenanceGap) - since));
    }
    // Reached in the pass that creates the timer as well, which gives it its first poll.
    if (s.failure_maintenance_timer->poll(cx).is_ready()) run_maintenance();
  }

  void on_outbound_result(typename State::OutboundListener::Output result, std::size_t& failures) {
    auto& s = *state_;
    auto& [tunnel_id, outcome] = result;
    // The id and the pending gauge are released before the outcome is examined, since a failed
    // build is no longer pending either.
    s.pending_outbound_ids.erase(tunnel_id);
    s.metrics().gauge(metrics::kPendingOutboundTunnelCount).decrement(1);
    if (!outcome.ok()) {
      KLOG_DEBUG(kTarget, "failed to build outbound tunnel", KV("name", s.name()), KV("error", outcome.error().debug()));
      s.metrics().counter(metrics::kTunnelBuildFailureCount).increment(1);
      // `failures` lasts for this poll and triggers maintenance; `num_builds_failed` accumulates
      // until the next tick reports it.
      ++failures;
      ++s.num_builds_failed;
      return;
    }
    KLOG_INFO(kTarget, "outbound tunnel built", KV("name", s.name()), KV("outbound_tunnel_id", tunnel_id.value()));
    auto tunnel = std::move(outcome).value();
    // The router ids are copied out while `tunnel` is still whole; it is moved into the map just
    // below.
    selector::HopSet hops;
    for (const auto& hop : tunnel.hops()) hops.insert(hop.router_id());
    s.selector.add_outbound_tunnel(tunnel_id, std::move(hops));
    // `emplace` leaves an existing entry untouched, so an old tunnel under this id has to be
    // erased for the new one to take its place.
    s.outbound_tunnels.erase(tunnel_id);
    s.outbound_tunnels.emplace(tunnel_id, std::move(tunnel));
    // Two timers per outbound tunnel: the first marks it as expiring, the second removes it.
    s.tunnel_timers.push(TunnelTimer<R>::outbound_expiring(tunnel_id));
    s.tunnel_timers.push(TunnelTimer<R>::outbound_expired(tunnel_id));
    s.metrics().gauge(metrics::kOutboundTunnelCount).increment(1);
    s.metrics().counter(metrics::kTunnelBuildSuccessCount).increment(1);
    ++s.num_builds_succeeded;
    if (auto sent = s.context.send_event(TunnelPoolEvent{TunnelPoolEvent::OutboundTunnelBuilt{tunnel_id}}); !sent.ok()) {
      warn_owner("failed to register new outbound tunnel to owner", "tunnel_id", tunnel_id, sent.error());
    }
  }

  void on_inbound_result(typename State::InboundListener::Output result, std::size_t& failures) {
    auto& s = *state_;
    auto& [local_id, outcome] = result;
    s.pending_inbound_ids.erase(local_id);
    // Taken out whatever the outcome, so no mapping outlives its build. An empty node means that
    // no outbound tunnel was recorded for this request.
    const auto request_tunnel = s.inbound_request_tunnels.extract(local_id);
    s.metrics().gauge(metrics::kPendingInboundTunnelCount).decrement(1);
    if (!outcome.ok()) {
      KLOG_DEBUG(kTarget, "failed to build inbound tunnel", KV("name", s.name()), KV("tunnel_id", local_id.value()),
                 KV("error", outcome.error().debug()));
      // The request never left the outbound tunnel it was given to: that tunnel's first hop
      // cannot be reached, and the next build should not be handed to it.
      if (!request_tunnel.empty() && std::holds_alternative<error::Error::DialFailure>(outcome.error().value())) {
        s.selector.register_unreachable_outbound(request_tunnel.mapped());
      }
      ++s.num_builds_failed;
      // A built tunnel keeps its local id in the routing table until `on_inbound_ended`. A failed
      // one never gets there, so its id is removed here.
      s.routing_table.remove_tunnel(local_id);
      s.metrics().counter(metrics::kTunnelBuildFailureCount).increment(1);
      ++failures;
      return;
    }
    KLOG_INFO(kTarget, "inbound tunnel built", KV("name", s.name()), KV("tunnel_id", local_id.value()));
    auto tunnel = std::move(outcome).value();
    // `front` on an empty hop list would be undefined behaviour, so the list is checked before the
    // gateway is read.
    if (tunnel.hops().empty()) error::invariant_failed("hop to exist");
    const auto gateway = tunnel.hops().front().router_id();
    // An inbound tunnel has two ids. The map, the expiring set, the selector and the owner's
    // events use the gateway's; the routing table and the tunnel's log lines use `local_id`.
    // Mixing them up would address the wrong tunnel.
    const auto gateway_tunnel = tunnel.hops().front().tunnel_id();
    selector::HopSet hops;
    for (const auto& hop : tunnel.hops()) hops.insert(hop.router_id());
    s.selector.add_inbound_tunnel(gateway_tunnel, gateway, std::move(hops));
    s.inbound_tunnels.insert_or_assign(gateway_tunnel, InboundEntry{local_id, gateway});
    // Only the expiring timer is set: removal follows from the end of the tunnel's task, pushed
    // below.
    s.tunnel_timers.push(TunnelTimer<R>::inbound_expiring(gateway_tunnel));
    ++s.num_builds_succeeded;
    // The lease time runs from the moment this result is handled, not from when the build was
    // requested.
    primitives::Lease lease{gateway, gateway_tunnel, R::time_since_epoch() + kLeaseLifetime};
    auto sent = s.context.send_event(TunnelPoolEvent{TunnelPoolEvent::InboundTunnelBuilt{gateway_tunnel, std::move(lease)}});
    if (!sent.ok()) {
      warn_owner("failed to register new inbound tunnel to owner", "gateway_tunnel_id", gateway_tunnel, sent.error());
    }
    // Moved last, after the hops have been read. When this task ends, `poll` receives its pair of
    // ids and calls `on_inbound_ended`.
    s.inbound_tunnel_tasks.push(std::move(tunnel));
    s.metrics().gauge(metrics::kInboundTunnelCount).increment(1);
    s.metrics().counter(metrics::kTunnelBuildSuccessCount).increment(1);
  }

  void on_inbound_ended(ids::TunnelId local_id, ids::TunnelId gateway_tunnel) {
    auto& s = *state_;
    KLOG_INFO(kTarget, "inbound tunnel expired", KV("name", s.name()), KV("tunnel_id", local_id.value()),
              KV("gateway_tunnel_id", gateway_tunnel.value()));
    // Done before the ownership check below, because every ended tunnel had its own local id and
    // its own step in the gauge, even if its map entry now belongs to another.
    s.routing_table.remove_tunnel(local_id);
    s.metrics().gauge(metrics::kInboundTunnelCount).decrement(1);
    // Two gateways may have chosen the same tunnel id: an entry that a later tunnel took over
    // stays with that tunnel.
    auto entry = s.inbound_tunnels.find(gateway_tunnel);
    // Say tunnels with local ids 11 and 12 both have gateway id 500. The later result leaves 500
    // pointing to 12, so when 11 ends the entry stays and the owner hears nothing; when 12 ends it
    // is removed and reported.
    if (entry == s.inbound_tunnels.end() || entry->second.local != local_id) return;
    s.expiring_inbound.erase(gateway_tunnel);
    s.selector.remove_inbound_tunnel(gateway_tunnel);
    s.inbound_tunnels.erase(entry);
    if (auto sent = s.context.send_event(TunnelPoolEvent{TunnelPoolEvent::InboundTunnelExpired{gateway_tunnel}});
        !sent.ok()) {
      warn_owner("failed to register expired inbound tunnel to owner", "gateway_tunnel_id", gateway_tunnel, sent.error());
    }
  }

  // The outbound tunnel a delivery goes through: the pinned one if it still exists, else the
  // first of the map.
  const typename State::Outbound* choose_outbound(const std::optional<ids::TunnelId>& pinned) const {
    auto& s = *state_;
    if (pinned) {
      // The pointer leads into the map and holds only until that entry is erased;
      // `on_pool_message` uses it at once.
      if (auto it = s.outbound_tunnels.find(*pinned); it != s.outbound_tunnels.end()) return &it->second;
      KLOG_WARN_LIMITED(kTarget, "outbound tunnel specified by routing path doesn't exist", KV("obgw_tunnel_id", pinned->value()));
    }
    if (s.outbound_tunnels.empty()) {
      KLOG_WARN_LIMITED(kTarget, "failed to send tunnel message, no outbound tunnel available", KV("name", s.name()));
      return nullptr;
    }
    return &s.outbound_tunnels.begin()->second;
  }

  void send(const typename State::Outbound& tunnel, TunnelPoolMessage message) {
    auto& s = *state_;
    auto outcome = send_through_tunnel(s.name(), tunnel, std::move(message), s.routing_table);
    // Zero fragments means nothing went out, and recording it would distort the histogram.
    if (outcome.fragments > 0) {
      s.metrics().histogram(metrics::kTunnelNumFragments).record(static_cast<double>(outcome.fragments));
    }
  }

  void on_pool_message(TunnelPoolMessage message) {
    auto& s = *state_;
    // Owner messages answer remote traffic too (acknowledgements, replies): what sending one
    // logs goes through the pool's limits.
    korvalen_base::log::LimitScope scope(s.send_lines, R::time_since_epoch());
    if (auto* unclaimed = std::get_if<TunnelPoolMessage::Message>(&message.value)) {
      // `admit` returns no value when the line must be held back, otherwise the number of lines
      // suppressed before it. The message itself is dropped in both cases.
      if (auto suppressed = s.unhandled_warnings.admit(R::time_since_epoch())) {
        const auto type = i2np::debug(unclaimed->message.message_type);
        if (*suppressed > 0) {
          KLOG_WARN(kTarget, "unhandled message", KV("name", s.name()), KV("message_type", type),
                    KV("suppressed", *suppressed));
        } else {
          KLOG_WARN(kTarget, "unhandled message", KV("name", s.name()), KV("message_type", type));
        }
      }
      return;
    }
    if (auto* with_feedback = std::get_if<TunnelPoolMessage::RouterDeliveryWithFeedback>(&message.value)) {
      // The sender asked for this exact tunnel, so there is no fallback to another: if it is gone,
      // the message is dropped.
      auto it = s.outbound_tunnels.find(with_feedback->tunnel_id);
      if (it == s.outbound_tunnels.end()) {
        KLOG_WARN_LIMITED(kTarget, "cannot send message, outbound tunnel doesn't exist", KV("name", s.name()),
                  KV("gateway", with_feedback->tunnel_id.value()));
        return;
      }
      send(it->second, std::move(message));
      return;
    }
    // Copied out before `message` is moved into `send`. Other kinds of delivery leave it empty and
    // take whichever tunnel `choose_outbound` finds; with no tunnel at all, the message is
    // dropped.
    std::optional<ids::TunnelId> pinned;
    if (auto* router = std::get_if<TunnelPoolMessage::RouterDelivery>(&message.value)) pinned = router->outbound_tunnel;
    if (auto* gateway = std::get_if<TunnelPoolMessage::TunnelDelivery>(&message.value)) pinned = gateway->outbound_tunnel;
    if (const auto* tunnel = choose_outbound(pinned)) send(*tunnel, std::move(message));
  }

  void on_test_outcome(TestOutcome outcome) {
    auto& s = *state_;
    const auto o = outcome.outbound;
    const auto i = outcome.inbound;
    if (outcome.result.ok()) {
      // Measured from the first poll of the test task, which comes after the test message was
      // sent.
      const auto elapsed = outcome.result.value();
      KLOG_TRACE(kTarget, "tunnel test succeeded", KV("name", s.name()), KV("outbound", o.value()),
                 KV("inbound", i.value()),
                 KV("elapsed", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
      s.selector.register_test_success(o, i);
      s.metrics().counter(metrics::kTunnelTestSuccessCount).increment(1);
      // The cast drops fractions of a millisecond, so 1.9 ms is recorded as 1.
      s.metrics()
          .histogram(metrics::kTunnelTestDurations)
          .record(static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
      return;
    }
    KLOG_DEBUG(kTarget, "tunnel test failed", KV("name", s.name()), KV("outbound", o.value()), KV("inbound", i.value()),
               KV("error", outcome.result.error().debug()));
    // Covers a timeout as well as a closed reply channel. Neither tells which of the two tunnels
    // lost the message, so the selector is given both ids.
    s.selector.register_test_failure(o, i);
    s.metrics().counter(metrics::kTunnelTestFailureCount).increment(1);
  }

  void on_timer(const TunnelTimerEvent& event) {
    auto& s = *state_;
    if (const auto* expiring = std::get_if<TunnelTimerEvent::OutboundExpiring>(&event.value)) {
      const auto id = expiring->tunnel_id;
      KLOG_DEBUG(kTarget, "outbound tunnel is about to expire", KV("name", s.name()), KV("tunnel_id", id.value()));
      // The tunnel stays in the map and can still carry messages; being in this set keeps it out
      // of new tunnel tests.
      s.expiring_outbound.insert(id);
      if (auto sent = s.context.send_event(TunnelPoolEvent{TunnelPoolEvent::OutboundTunnelExpiring{id}}); !sent.ok()) {
        warn_owner("failed to register expiring outbound tunnel to owner", "tunnel_id", id, sent.error());
      }
    } else if (const auto* inbound = std::get_if<TunnelTimerEvent::InboundExpiring>(&event.value)) {
      const auto id = inbound->tunnel_id;
      KLOG_DEBUG(kTarget, "inbound tunnel is about to expire", KV("name", s.name()), KV("tunnel_id", id.value()));
      // This is the gateway's tunnel id, as pushed in `on_inbound_result`, and `on_inbound_ended`
      // clears it under the same key.
      s.expiring_inbound.insert(id);
      if (auto sent = s.context.send_event(TunnelPoolEvent{TunnelPoolEvent::InboundTunnelExpiring{id}}); !sent.ok()) {
        warn_owner("failed to register expiring inbound tunnel to owner", "tunnel_id", id, sent.error());
      }
    } else {
      // The last case is assumed, not tested: a further kind of event would land here and make
      // `std::get` throw.
      const auto id = std::get<TunnelTimerEvent::OutboundExpired>(event.value).tunnel_id;
      KLOG_INFO(kTarget, "outbound tunnel expired", KV("name", s.name()), KV("tunnel_id", id.value()));
      // Map, expiring set and selector must drop the id together, or the selector could go on
      // offering a tunnel that the map no longer holds.
      s.outbound_tunnels.erase(id);
      s.expiring_outbound.erase(id);
      s.selector.remove_outbound_tunnel(id);
      s.metrics().gauge(metrics::kOutboundTunnelCount).decrement(1);
      if (auto sent = s.context.send_event(TunnelPoolEvent{TunnelPoolEvent::OutboundTunnelExpired{id}}); !sent.ok()) {
        warn_owner("failed to register expired outbound tunnel to owner", "tunnel_id", id, sent.error());
      }
    }
  }

  std::unique_ptr<State> state_;
};

}  // namespace korvalen_core::tunnel::pool::task
