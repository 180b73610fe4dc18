#pragma once
// What one tunnel pool owns: its built tunnels, the tasks that wait for build replies, its
// running inbound tunnels, its tunnel tests and per-tunnel timers. Only the pool task (and the
// maintenance and tests it runs) changes it.
//
// However the pool ends, what it registered outside itself goes: the local ids of its pending
// and live inbound tunnels leave the routing table and its live tunnels leave the router-wide
// hop statistics. Build listeners and tests remove their own listeners when their sets drop them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/ids/tunnel_id.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/router_context/router_context.hpp"
#include "korvalen-core/tunnel/hop/inbound_tunnel.hpp"
#include "korvalen-core/tunnel/hop/outbound_tunnel.hpp"
#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-core/tunnel/pool/build_listener/tunnel_build_listener.hpp"
#include "korvalen-core/tunnel/pool/context.hpp"
#include "korvalen-core/tunnel/pool/timer.hpp"
#include "korvalen-core/tunnel/pool/tunnel_pool_config.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"
#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::tunnel::pool::task {

inline constexpr std::string_view kTarget = "korvalen::tunnel::pool";
inline constexpr std::chrono::seconds kMaintenancePeriod{10};
// A failed build brings maintenance forward, but never closer than this to the previous run:
// builds that fail at once (a first hop that refuses every dial) would otherwise rebuild in a
// loop without pause.
inline constexpr std::chrono::seconds kFailureMaintenanceGap{1};
inline constexpr std::chrono::seconds kLeaseLifetime{600};

using ContextHandle = TunnelPoolContextHandle;

// The outcome of one tunnel test: outbound tunnel id, inbound gateway tunnel id, and the time
// the reply took or why none came.
struct TestOutcome {
  ids::TunnelId outbound;
  ids::TunnelId inbound;
  Result<korvalen_base::task::Duration, error::Error> result;
};

// A built inbound tunnel under its gateway's tunnel id.
struct InboundEntry {
  ids::TunnelId local;  // the id this router receives its messages under
  primitives::RouterId gateway;
};

template <class R, class Selector>
struct PoolState {
  using Outbound = hop::OutboundTunnel<R>;
  using Inbound = hop::InboundTunnel<R, ContextHandle>;
  using OutboundListener = build_listener::OutboundBuildListener<R, ContextHandle>;
  using InboundListener = build_listener::InboundBuildListener<R, ContextHandle>;
  template <class T>
  using JoinSet = typename R::template JoinSet<T>;

  PoolState(TunnelPoolConfig pool_config, Selector pool_selector, TunnelPoolContext pool_context,
            TunnelRoutingTable table, router_context::RouterContext<R> ctx, ShutdownReceiver shutdown)
      : config(std::move(pool_config)),
        selector(std::move(pool_selector)),
        context(std::move(pool_context)),
        routing_table(std::move(table)),
        router_ctx(std::move(ctx)),
        event_handle(router_ctx.event_handle()),
        maintenance_timer(R::timer(korvalen_base::task::Duration{0})),
        last_maintenance(R::now()),
        shutdown_rx(std::move(shutdown)),
        last_test(R::now()) {}

  PoolState(const PoolState&) = delete;
  PoolState& operator=(const PoolState&) = delete;

  ~PoolState() {
    for (const auto id : pending_inbound_ids) routing_table.remove_tunnel(id);
    for (const auto& [gateway_tunnel, entry] : inbound_tunnels) routing_table.remove_tunnel(entry.local);
    selector.remove_all_tunnels();
    // The router-wide gauges count every pool's tunnels: what this pool still held leaves them
    // with it, or every session that came and went would stay counted.
    namespace m = tunnel::metrics;
    metrics().gauge(m::kInboundTunnelCount).decrement(inbound_tunnel_tasks.len());
    metrics().gauge(m::kOutboundTunnelCount).decrement(outbound_tunnels.size());
    metrics().gauge(m::kPendingInboundTunnelCount).decrement(pending_inbound_ids.size());
    metrics().gauge(m::kPendingOutboundTunnelCount).decrement(pending_outbound_ids.size());
  }

  // A fresh outbound tunnel id that no live or pending outbound tunnel of this pool uses.
  ids::TunnelId draw_outbound_id() const {
    for (;;) {
      ids::TunnelId id(static_cast<std::uint32_t>(R::random_u64()));
      if (!outbound_tunnels.contains(id) && !pending_outbound_ids.contains(id)) return id;
    }
  }

  const typename R::MetricsHandle& metrics() const noexcept { return router_ctx.metrics_handle(); }
  std::string_view name() const noexcept { return config.name; }

  TunnelPoolConfig config;
  Selector selector;
  TunnelPoolContext context;
  TunnelRoutingTable routing_table;
  router_context::RouterContext<R> router_ctx;
  events::EventHandle<R> event_handle;

  std::unordered_map<ids::TunnelId, Outbound> outbound_tunnels;
  std::unordered_map<ids::TunnelId, InboundEntry> inbound_tunnels;
  std::unordered_set<ids::TunnelId> expiring_outbound;
  std::unordered_set<ids::TunnelId> expiring_inbound;

  JoinSet<typename OutboundListener::Output> pending_outbound;
  JoinSet<typename InboundListener::Output> pending_inbound;
  JoinSet<std::pair<ids::TunnelId, ids::TunnelId>> inbound_tunnel_tasks;
  JoinSet<TestOutcome> tunnel_tests;
  JoinSet<TunnelTimerEvent> tunnel_timers;

  // Outbound ids of builds in flight (never reused while in flight) and local ids of inbound
  // builds in flight (taken out of the routing table should the pool end first).
  std::unordered_set<ids::TunnelId> pending_outbound_ids;
  std::unordered_set<ids::TunnelId> pending_inbound_ids;
  // The outbound tunnel that carried each inbound build request in flight, by local id.
  std::unordered_map<ids::TunnelId, ids::TunnelId> inbound_request_tunnels;

  typename R::Timer maintenance_timer;
  typename R::Instant last_maintenance;
  // Armed when a failure asked for maintenance too soon after the previous run.
  std::optional<typename R::Timer> failure_maintenance_timer;
  std::optional<ShutdownReceiver> shutdown_rx;
  typename R::Instant last_test;
  std::uint64_t num_builds_failed = 0;
  std::uint64_t num_builds_succeeded = 0;
  // "unhandled message" is caused by remote traffic: a few lines per window.
  detail::WarningLimit unhandled_warnings;
  // The lines an owner message can cause while it is sent (no tunnel to take it, a first hop's
  // queue refusing its fragments): each text once per interval.
  korvalen_base::log::LineLimits send_lines;
};

}  // namespace korvalen_core::tunnel::pool::task
