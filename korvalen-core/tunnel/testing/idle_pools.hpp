#pragma once
// Test double for the tunnel manager's pool starter: pools that build no tunnels, on the real
// pool context. What an owner hands such a pool is dropped; a shutdown request (fired or
// dropped) is confirmed with the pool's last event, and the task ends.

#include <utility>
#include <vector>

#include "korvalen-core/tunnel/pool/context.hpp"
#include "korvalen-core/tunnel/pool/shutdown.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::tunnel::testing {

template <class R>
class IdlePool {
 public:
  using Output = korvalen_base::task::Unit;

  IdlePool(pool::TunnelPoolParts& parts, const TunnelRoutingTable& routing_table)
      : config_(parts.config),
        context_(std::move(parts.context)),
        shutdown_rx_(std::move(parts.shutdown_rx)),
        routing_table_(routing_table) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    for (;;) {
      auto message = context_.poll_message(cx);
      if (message.is_pending() || !message.take()) break;
    }
    if (shutdown_rx_.poll(cx).is_pending()) return korvalen_base::task::Pending;
    pool::confirm_shutdown(context_, config_.name, {}, routing_table_);
    return Output{};
  }

 private:
  pool::TunnelPoolConfig config_;
  pool::TunnelPoolContext context_;
  pool::ShutdownReceiver shutdown_rx_;
  TunnelRoutingTable routing_table_;
};

template <class R>
class IdlePools {
 public:
  template <class Context>
  static std::pair<IdlePools, pool::TunnelPoolHandle> start(pool::TunnelPoolParts parts, const Context&,
                                                            const TunnelRoutingTable& routing_table, bool) {
    IdlePools pools(routing_table);
    auto handle = pools.spawn(std::move(parts));
    return {std::move(pools), std::move(handle)};
  }

  pool::TunnelPoolHandle create_client_pool(pool::TunnelPoolParts parts) { return spawn(std::move(parts)); }

 private:
  explicit IdlePools(TunnelRoutingTable routing_table) : routing_table_(std::move(routing_table)) {}

  pool::TunnelPoolHandle spawn(pool::TunnelPoolParts parts) {
    R::spawn(IdlePool<R>(parts, routing_table_));
    return std::move(parts.handle);
  }

  TunnelRoutingTable routing_table_;
};

}  // namespace korvalen_core::tunnel::testing
