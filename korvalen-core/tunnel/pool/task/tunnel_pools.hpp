#pragma once
// TunnelPools: how the tunnel manager starts the router's pools. `start` spawns the exploratory
// pool (its handle goes to the network database) and keeps its selector, from which every
// client pool's selector is cloned, so that all pools share the exploratory tunnels and the
// router-wide hop statistics.

#include <utility>

#include "korvalen-core/router_context/router_context.hpp"
#include "korvalen-core/tunnel/pool/context.hpp"
#include "korvalen-core/tunnel/pool/selector/client_selector.hpp"
#include "korvalen-core/tunnel/pool/selector/exploratory_selector.hpp"
#include "korvalen-core/tunnel/pool/task/tunnel_pool.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"

namespace korvalen_core::tunnel::pool::task {

template <class R>
class TunnelPools {
 public:
  using Exploratory = selector::ExploratorySelector<R, ContextHandle>;
  using Client = selector::ClientSelector<R, ContextHandle>;
  using ExploratoryPool = TunnelPool<R, Exploratory>;
  using ClientPool = TunnelPool<R, Client>;

  static std::pair<TunnelPools, TunnelPoolHandle> start(TunnelPoolParts parts,
                                                        const router_context::RouterContext<R>& router_ctx,
                                                        const TunnelRoutingTable& routing_table, bool insecure_tunnels) {
    auto ctx = router_ctx;
    auto selector =
        Exploratory::create(ctx.profile_storage(), parts.context_handle, insecure_tunnels, ctx.router_id());
    auto [pool, handle] = ExploratoryPool::create(std::move(parts), selector, routing_table, ctx);
    R::spawn(std::move(pool));
    return {TunnelPools(std::move(selector), routing_table, std::move(ctx)), std::move(handle)};
  }

  TunnelPoolHandle create_client_pool(TunnelPoolParts parts) {
    auto selector = Client::create(exploratory_, parts.context_handle);
    auto [pool, handle] = ClientPool::create(std::move(parts), std::move(selector), routing_table_, router_ctx_);
    R::spawn(std::move(pool));
    return std::move(handle);
  }

  const Exploratory& exploratory_selector() const noexcept { return exploratory_; }

 private:
  TunnelPools(Exploratory exploratory, TunnelRoutingTable routing_table, router_context::RouterContext<R> router_ctx)
      : exploratory_(std::move(exploratory)),
        routing_table_(std::move(routing_table)),
        router_ctx_(std::move(router_ctx)) {}

  Exploratory exploratory_;
  TunnelRoutingTable routing_table_;
  router_context::RouterContext<R> router_ctx_;
};

}  // namespace korvalen_core::tunnel::pool::task
