#pragma once
// Stand-ins for the tunnel pools until the pool machinery lands: a pool context that holds its
// configuration and the pool's ends of its channels, hop selectors that carry only what later
// selection needs (the insecure-tunnels flag), and a pool task without tunnels. What an owner
// hands such a pool cannot leave and is dropped; a shutdown request is confirmed with the
// pool's last event; the task ends then, or when its owner drops the handle.

#include <string>
#include <utility>

#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-core/tunnel/pool/tunnel_pool_config.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"
#include "korvalen-util/log/log.hpp"
#include "korvalen-util/task/future.hpp"

namespace korvalen_core::tunnel {

// Stand-in: the pool's configuration and its channel ends.
class TunnelPoolContext {
 public:
  struct Handle {
    std::string name;
  };

  static std::pair<TunnelPoolContext, Handle> create(pool::TunnelPoolConfig config) {
    Handle handle{config.name};
    return {TunnelPoolContext(std::move(config)), std::move(handle)};
  }

  const pool::TunnelPoolConfig& config() const noexcept { return config_; }

 private:
  explicit TunnelPoolContext(pool::TunnelPoolConfig config) : config_(std::move(config)) {}
  pool::TunnelPoolConfig config_;
};

// Stand-in: the exploratory pool's hop selector.
struct ExploratorySelector {
  TunnelPoolContext::Handle context;
  bool insecure_tunnels = false;
};

// Stand-in: a client pool's hop selector, derived from the exploratory one.
struct ClientSelector {
  ClientSelector(const ExploratorySelector& exploratory, TunnelPoolContext::Handle handle)
      : context(std::move(handle)), insecure_tunnels(exploratory.insecure_tunnels) {}
  TunnelPoolContext::Handle context;
  bool insecure_tunnels = false;
};

// Stand-in: a pool task without tunnels.
template <class R>
class TunnelPool {
 public:
  using Output = korvalen_util::task::Unit;

  template <class Selector>
  static std::pair<TunnelPool, pool::TunnelPoolHandle> create(TunnelPoolContext context, Selector) {
    auto [handle, ends] = pool::make_tunnel_pool_channels(context.config());
    return {TunnelPool(std::move(context), std::move(ends)), std::move(handle)};
  }

  korvalen_util::task::Poll<Output> poll(korvalen_util::task::Context& cx) {
    for (;;) {
      auto message = ends_.message_rx.poll_recv(cx);
      if (message.is_pending() || !message.take()) break;
    }
    auto shutdown = ends_.shutdown_rx.poll(cx);
    if (shutdown.is_pending()) return korvalen_util::task::Pending;
    if (shutdown.take()) {
      KLOG_INFO("korvalen::tunnel::pool", "tunnel pool shutting down", KV("name", context_.config().name));
      (void)ends_.event_tx.try_send(pool::TunnelPoolEvent{pool::TunnelPoolEvent::TunnelPoolShutDown{}});
    }
    return Output{};
  }

 private:
  TunnelPool(TunnelPoolContext context, pool::TunnelPoolEnds ends) : context_(std::move(context)), ends_(std::move(ends)) {}

  TunnelPoolContext context_;
  pool::TunnelPoolEnds ends_;
};

}  // namespace korvalen_core::tunnel
