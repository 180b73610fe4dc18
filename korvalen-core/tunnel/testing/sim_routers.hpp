#pragma once
// Test fixture: a few real `Router<SimRuntime>`s, one per simulated host, with real NTCP2,
// each knowing the others' router infos as after a reseed, none connected yet. Tests reach a
// router's tunnel routing table, its Noise context (as another router sees it: its static key
// and identity hash) and its host's metrics.
//
//   SimRouters net(3);                      // routers 0, 1, 2 on hosts 10.1.0.1, 10.2.0.1, ...
//   net.routing_table(0).send_message(net.router_id(1), bytes);
//   net.sim.run_for(5s);
//
// The keys and router infos come from two short simulations of their own, so one seed gives the
// same routers every time and the simulation under test starts with no traffic at all. The
// routers' exploratory pools build no tunnels unless `Pools::Running` is asked for (tests that
// build tunnels by hand see only their own traffic).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "korvalen-core/config/router_config.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-core/router/testing/sim_router.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::tunnel::testing {

class SimRouters {
 public:
  using R = korvalen_runtime::sim::SimRuntime;
  using Router = router::Router<R>;
  static constexpr std::uint16_t kPort = 25115;

  // Declared first, so it outlives every socket, timer and task below.
  korvalen_runtime::sim::Simulation sim;

  // Which routers' exploratory pools build tunnels: none, router 0 alone, or all of them.
  enum class Pools { Idle, FirstRouter, Running };

  // `adjust(i, config)` changes router i's configuration before it starts (its keys and router
  // info stay those of the fixture).
  using Adjust = std::function<void(std::size_t, config::RouterConfig&)>;

  explicit SimRouters(std::size_t count, std::uint64_t seed = 16, Pools pools = Pools::Idle, Adjust adjust = {})
      : sim(seed + 2) {
    seeds_.resize(count);
    {
      korvalen_runtime::sim::Simulation keys(seed);
      for (std::size_t i = 0; i < count; ++i) {
        seeds_[i].ip = address_of(i);
        R::fill_random(seeds_[i].static_key.span());
        R::fill_random(seeds_[i].signing_key.span());
        R::fill_random(seeds_[i].ntcp2_key.span());
      }
    }
    infos_.resize(count);
    {
      korvalen_runtime::sim::Simulation signing(seed + 1);
      for (std::size_t i = 0; i < count; ++i) {
        auto& host = signing.add_host(seeds_[i].ip);
        auto config = config_for(seeds_[i]);
        config.exploratory = config::ExploratoryConfig{std::nullopt, 0, std::nullopt, 0};
        auto running = start(host, std::move(config), &infos_[i]);
        if (running) running->router->shutdown();
        signing.run_for(std::chrono::seconds(1));
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      auto& host = sim.add_host(seeds_[i].ip);
      hosts_.push_back(&host);
      auto config = config_for(seeds_[i]);
      if (pools == Pools::Idle || (pools == Pools::FirstRouter && i != 0)) config.exploratory = config::ExploratoryConfig{std::nullopt, 0, std::nullopt, 0};
      config.router_info = infos_[i];
      if (adjust) adjust(i, config);
      for (std::size_t j = 0; j < count; ++j)
        if (j != i) config.routers.push_back(infos_[j]);
      routers_.push_back(start(host, std::move(config), nullptr));
      auto info = primitives::RouterInfo::parse(infos_[i]);
      hashes_.push_back(info ? std::vector<std::uint8_t>(info->identity.hash().begin(), info->identity.hash().end())
                             : std::vector<std::uint8_t>(32));
    }
  }

  ~SimRouters() {
    for (auto& r : routers_)
      if (r) r->router.reset();
  }

  std::size_t size() const noexcept { return routers_.size(); }
  bool started(std::size_t i) const { return routers_[i] != nullptr; }
  bool ended(std::size_t i) const { return routers_[i] == nullptr || routers_[i]->ended; }
  korvalen_runtime::sim::Host& host(std::size_t i) { return *hosts_[i]; }
  korvalen_base::metrics::Recorder& metrics(std::size_t i) { return hosts_[i]->metrics(); }
  const std::vector<std::uint8_t>& router_info(std::size_t i) const { return infos_[i]; }
  std::span<const std::uint8_t, 32> router_hash(std::size_t i) const {
    return std::span<const std::uint8_t, 32>(hashes_[i].data(), 32);
  }
  primitives::RouterId router_id(std::size_t i) const { return primitives::RouterId::from(hashes_[i]); }
  // The router's own clone of its switchboard.
  TunnelRoutingTable routing_table(std::size_t i) const {
    return routers_[i]->router->tunnel_manager().routing_table();
  }
  // The router's Noise context: its static key and identity hash, as the router built its own.
  NoiseContext noise(std::size_t i) const {
    return NoiseContext::create(crypto::StaticPrivateKey(seeds_[i].static_key.span()), router_hash(i));
  }
  crypto::StaticPublicKey static_public_key(std::size_t i) const { return noise(i).public_key(); }
  Router& router(std::size_t i) { return *routers_[i]->router; }

  // Runs `f(cx)` once on router i's host, so that what it spawns, draws or sends belongs to that
  // router; `cx` polls one-shots and channels without waiting.
  template <class F>
  void on(std::size_t i, F f) {
    (void)hosts_[i]->block_on(korvalen_base::task::poll_fn(
        [f = std::move(f), done = false](korvalen_base::task::Context& cx) mutable
        -> korvalen_base::task::Poll<korvalen_base::task::Unit> {
          if (!done) f(cx);
          done = true;
          return korvalen_base::task::Unit{};
        }));
  }

 private:
  struct Seed {
    korvalen_base::net::IpAddr ip;
    crypto::SecretBytes<32> static_key;
    crypto::SecretBytes<32> signing_key;
    crypto::SecretBytes<32> ntcp2_key;
  };
  struct Running {
    std::optional<Router> router;
    std::optional<events::EventSubscriber> subscriber;
    bool ended = false;
  };

  static korvalen_base::net::IpAddr address_of(std::size_t index) {
    return korvalen_base::net::IpAddr::v4(10, static_cast<std::uint8_t>(index + 1), 0, 1);
  }

  static config::RouterConfig config_for(const Seed& seed) {
    config::RouterConfig config;
    config::Ntcp2Config ntcp2;
    ntcp2.port = kPort;
    ntcp2.host = seed.ip;
    ntcp2.publish = true;
    ntcp2.key = seed.ntcp2_key;
    config.ntcp2 = std::move(ntcp2);
    config.static_key = seed.static_key;
    config.signing_key = seed.signing_key;
    config.allow_local = true;
    config.insecure_tunnels = true;
    config.transit = config::TransitConfig{};
    config.metrics = config::MetricsConfig{7788};
    return config;
  }

  static std::shared_ptr<Running> start(korvalen_runtime::sim::Host& host, config::RouterConfig config,
                                        std::vector<std::uint8_t>* info_out) {
    auto created = host.block_on(Router::create(std::move(config), nullptr, nullptr));
    if (!created || !created->ok()) return nullptr;
    auto running = std::make_shared<Running>();
    running->router.emplace(std::move(created->value().router));
    running->subscriber.emplace(std::move(created->value().subscriber));
    if (info_out) *info_out = std::move(created->value().router_info);
    std::weak_ptr<Running> weak = running;
    host.spawn(korvalen_base::task::poll_fn(
        [weak](korvalen_base::task::Context& cx) -> korvalen_base::task::Poll<korvalen_base::task::Unit> {
          auto r = weak.lock();
          if (!r || !r->router) return korvalen_base::task::Unit{};
          if (r->router->poll(cx).is_pending()) return korvalen_base::task::Pending;
          r->ended = true;
          return korvalen_base::task::Unit{};
        }));
    return running;
  }

  std::vector<Seed> seeds_;
  std::vector<std::vector<std::uint8_t>> infos_;
  std::vector<std::vector<std::uint8_t>> hashes_;
  std::vector<korvalen_runtime::sim::Host*> hosts_;
  std::vector<std::shared_ptr<Running>> routers_;
};

}  // namespace korvalen_core::tunnel::testing
