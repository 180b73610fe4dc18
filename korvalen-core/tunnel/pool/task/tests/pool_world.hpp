#pragma once
// Test fixture: one router's pool machinery on a simulated host, without transports. The routing
// table's channel to the tunnel manager is read back here (every build message for a first hop
// arrives on it), the profile storage holds test routers, and metrics go to a recorder of the
// fixture's own. Pools are driven by hand (`maintain_pool` on their state) or spawned.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/profile/tests/router_infos.hpp"
#include "korvalen-core/router_context/router_context.hpp"
#include "korvalen-core/tunnel/pool/task/tunnel_pool.hpp"
#include "korvalen-core/tunnel/pool/task/tunnel_pools.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::tunnel::pool::task::testing {

using R = korvalen_runtime::sim::SimRuntime;
using Exploratory = TunnelPools<R>::Exploratory;
using Client = TunnelPools<R>::Client;
using ExploratoryPool = TunnelPool<R, Exploratory>;
using ClientPool = TunnelPool<R, Client>;

struct PoolWorld {
  korvalen_runtime::sim::Simulation sim{11};
  korvalen_runtime::sim::Host& host = sim.add_host(korvalen_base::net::IpAddr::v4(10, 9, 0, 1));
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder = std::make_shared<korvalen_base::metrics::Recorder>();
  std::pair<ManagerSender, ManagerReceiver> manager = korvalen_base::task::channel<TunnelManagerMessage>(256);
  std::pair<MessageSender, MessageReceiver> transit = korvalen_base::task::channel<i2np::Message>(256);
  std::vector<profile::testing::TestRouter> routers;
  std::optional<profile::ProfileStorage<R>> storage;
  std::optional<events::EventManager<R>::Parts> events;
  std::optional<router_context::RouterContext<R>> ctx;
  std::optional<TunnelRoutingTable> table;

  explicit PoolWorld(std::size_t num_routers) {
    sim.set_wall_clock_start(std::chrono::seconds(1'700'000'100));
    on([&](korvalen_base::task::Context&) {
      routers = profile::testing::make_routers(num_routers, {.caps = "LR"});
      storage.emplace(profile::ProfileStorage<R>::create({}, {}));
      for (auto& router : routers) (void)storage->add_router(router.info);
      events.emplace(events::EventManager<R>::create(std::nullopt));
      auto local = profile::testing::make_router({.caps = "LR"});
      crypto::StaticPrivateKey static_key(std::array<std::uint8_t, 32>{0x42});
      auto local_bytes = local.bytes();
      ctx.emplace(router_context::RouterContext<R>::create(
          *storage, local.id(), std::move(local_bytes), static_key, std::move(local.signing_key), 2, events->handle,
          korvalen_base::metrics::MetricsHandle::for_recorder(recorder)));
      table.emplace(ctx->router_id(), manager.first, transit.first);
    });
  }

  // Runs `f(cx)` once on the host: what it spawns or pushes belongs to the host.
  template <class F>
  void on(F f) {
    (void)host.block_on(korvalen_base::task::poll_fn(
        [f = std::move(f), done = false](korvalen_base::task::Context& cx) mutable
        -> korvalen_base::task::Poll<korvalen_base::task::Unit> {
          if (!done) f(cx);
          done = true;
          return korvalen_base::task::Unit{};
        }));
  }

  Exploratory exploratory_selector(const TunnelPoolParts& parts) {
    return Exploratory::create(*storage, parts.context_handle, true, ctx->router_id());
  }

  // Everything the routing table handed the tunnel manager so far.
  std::vector<TunnelManagerMessage> sent() {
    std::vector<TunnelManagerMessage> out;
    for (;;) {
      auto next = manager.second.try_recv();
      if (!next.ok()) break;
      out.push_back(std::move(next).value());
    }
    return out;
  }

  double gauge(std::string_view name) const { return recorder->gauge_value(name).value_or(0); }
  std::uint64_t counter(std::string_view name) const { return recorder->counter_value(name).value_or(0); }
  std::uint64_t samples(std::string_view name) const {
    auto h = recorder->histogram_value(name);
    return h ? h->count : 0;
  }

  // Whether TunnelData for `id` still reaches a tunnel of the routing table.
  bool routes_tunnel(ids::TunnelId id) const {
    std::vector<std::uint8_t> payload(1028);
    primitives::wire::store_be32(payload.data(), id.value());
    return table->route_local(i2np::Message{i2np::MessageType::TunnelData, 1, std::chrono::seconds(0), payload}).ok();
  }
  // Whether a message under `id` still reaches a listener of the routing table rather than the
  // transit manager.
  bool table_listens(ids::MessageId id) {
    (void)table->route_local(i2np::Message{i2np::MessageType::Data, id.value(), std::chrono::seconds(0), {1}});
    return !transit.second.try_recv().ok();
  }

  // A built outbound tunnel of two hops through test routers `first` and `first + 1`.
  hop::OutboundTunnel<R> outbound_tunnel(ids::TunnelId id, std::size_t first = 0) {
    std::vector<hop::TunnelHop> hops;
    for (std::size_t i = first; i < first + 2; ++i) {
      TunnelKeys keys;
      R::fill_random(keys.iv_key.span());
      R::fill_random(keys.layer_key.span());
      hops.emplace_back(hop::ShortOutboundSession{{}, {}, {}, std::move(keys)}, routers[i].id(),
                        ids::TunnelId(static_cast<std::uint32_t>(0x100 + i)));
    }
    return hop::OutboundTunnel<R>("test", id, std::move(hops));
  }

  selector::HopSet hop_set(std::size_t first = 0) { return {routers[first].id(), routers[first + 1].id()}; }
};

inline TunnelPoolConfig config(std::string name, std::size_t inbound, std::size_t outbound, std::size_t hops = 2) {
  return TunnelPoolConfig{std::move(name), inbound, hops, outbound, hops};
}

}  // namespace korvalen_core::tunnel::pool::task::testing
