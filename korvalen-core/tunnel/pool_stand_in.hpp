#pragma once
// Stand-ins for the tunnel pools until the pool task lands: hop selectors that carry only what
// later selection needs (the pool's context handle and the insecure-tunnels flag), and a pool
// task without tunnels built on the real pool context. What an owner hands such a pool cannot
// leave and is dropped; a shutdown request (fired or dropped) is confirmed with the pool's last
// event, and the task ends.

#include <utility>
#include <vector>

#include "korvalen-core/tunnel/pool/context.hpp"
#include "korvalen-core/tunnel/pool/shutdown.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"
#include "korvalen-util/task/future.hpp"

namespace korvalen_core::tunnel {

// Stand-in: the exploratory pool's hop selector.
struct ExploratorySelector {
  pool::TunnelPoolContextHandle context;
  bool insecure_tunnels = false;
};

// Stand-in: a client pool's hop selector, derived from the exploratory one.
struct ClientSelector {
  ClientSelector(const ExploratorySelector& exploratory, pool::TunnelPoolContextHandle handle)
      : context(std::move(handle)), insecure_tunnels(exploratory.insecure_tunnels) {}
  pool::TunnelPoolContextHandle context;
  bool insecure_tunnels = false;
};

// Stand-in: a pool task without tunnels.
template <class R>
class TunnelPool {
 public:
  using Output = korvalen_util::task::Unit;

  template <class Selector>
  static std::pair<TunnelPool, pool::TunnelPoolHandle> create(pool::TunnelPoolParts parts, Selector,
                                                              const TunnelRoutingTable& routing_table) {
    auto handle = std::move(parts.handle);
    return {TunnelPool(std::move(parts), routing_table), std::move(handle)};
  }

  korvalen_util::task::Poll<Output> poll(korvalen_util::task::Context& cx) {
    for (;;) {
      auto message = context_.poll_message(cx);
      if (message.is_pending() || !message.take()) break;
    }
    if (shutdown_rx_.poll(cx).is_pending()) return korvalen_util::task::Pending;
    pool::confirm_shutdown(context_, config_.name, {}, routing_table_);
    return Output{};
  }

 private:
  TunnelPool(pool::TunnelPoolParts parts, const TunnelRoutingTable& routing_table)
      : config_(std::move(parts.config)),
        context_(std::move(parts.context)),
        shutdown_rx_(std::move(parts.shutdown_rx)),
        routing_table_(routing_table) {}

  pool::TunnelPoolConfig config_;
  pool::TunnelPoolContext context_;
  pool::ShutdownReceiver shutdown_rx_;
  TunnelRoutingTable routing_table_;
};

}  // namespace korvalen_core::tunnel
