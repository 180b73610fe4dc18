#pragma once
// Test fixture: a network of real `Router<SimRuntime>`s, one per simulated host, in secure mode
// (no local addresses, /16-diverse tunnels) on public-style addresses, behind jittered links.
// Each router is described by a `NodePlan`: its address, whether it is a floodfill, whether it
// starts late knowing only the floodfills, and its transit limit.
//
//   SimNetwork net(plans, seed);
//   net.start_all_early();                 // the others' router infos, as after a reseed
//   net.sim.run_for(90s);
//   net.gauge(3, "inbound_tunnel_count");
//   net.kill(5);                           // as by SIGKILL: connections reset, tasks gone
//
// Keys and router infos come from two short simulations of their own, so one seed gives the
// same routers every time and the simulation under test starts with no traffic at all.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "korvalen-core/config/router_config.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-core/router/testing/sim_router.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::tunnel::pool::network::testing {

struct NodePlan {
  korvalen_base::net::IpAddr ip;
  bool floodfill = false;
  // Started by start_late(), knowing only the floodfills' router infos.
  bool late = false;
  std::optional<std::size_t> max_transit_tunnels;
  // The router's SAM bridge, when it runs one.
  std::optional<config::SamConfig> sam;
  // The router's I2CP server, when it runs one.
  std::optional<config::I2cpConfig> i2cp;
};

// `count` routers over public-style /16s: most alone in theirs, the last `shared` ones added to
// the first /16s so that some hold two and some three routers. Routers 0..floodfills-1 are the
// floodfills, the last `late` ones start late.
inline std::vector<NodePlan> spread_nodes(std::size_t count, std::size_t floodfills, std::size_t late,
                                          std::size_t shared) {
  const std::size_t alone = count - shared;
  const std::size_t hosts_of_shared = shared > 6 ? shared * 2 / 3 : shared;  // a third get a third router
  std::vector<NodePlan> plans;
  std::vector<std::uint8_t> in_subnet(alone, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t subnet = i < alone ? i : (i - alone) % std::max<std::size_t>(hosts_of_shared, 1);
    const auto third = static_cast<std::uint8_t>(++in_subnet[subnet]);
    // First octets 23..(23 + alone) and a second octet of the /16's own: public unicast ranges.
    const auto a = static_cast<std::uint8_t>(23 + subnet % 170);
    const auto b = static_cast<std::uint8_t>((subnet * 37 + 11) % 256);
    NodePlan plan;
    plan.ip = korvalen_base::net::IpAddr::v4(a, b, third, 1);
    plan.floodfill = i < floodfills;
    plan.late = i + late >= count;
    plans.push_back(plan);
  }
  return plans;
}

class SimNetwork {
 public:
  using R = korvalen_runtime::sim::SimRuntime;
  using Router = router::Router<R>;
  static constexpr std::uint16_t kPort = 25115;
  static constexpr std::uint16_t kMetricsPort = 7788;

  // Declared first, so it outlives every socket, timer and task below.
  korvalen_runtime::sim::Simulation sim;

  SimNetwork(std::vector<NodePlan> plans, std::uint64_t seed) : sim(seed + 2), plans_(std::move(plans)) {
    const std::size_t count = plans_.size();
    seeds_.resize(count);
    {
      korvalen_runtime::sim::Simulation keys(seed);
      for (auto& s : seeds_) {
        R::fill_random(s.static_key.span());
        R::fill_random(s.signing_key.span());
        R::fill_random(s.ntcp2_key.span());
      }
    }
    infos_.resize(count);
    {
      korvalen_runtime::sim::Simulation signing(seed + 1);
      for (std::size_t i = 0; i < count; ++i) {
        auto& host = signing.add_host(plans_[i].ip);
        auto running = start_on(host, config_for(i), &infos_[i]);
        if (running) running->router->shutdown();
        signing.run_for(std::chrono::seconds(1));
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      hosts_.push_back(&sim.add_host(plans_[i].ip));
      auto info = primitives::RouterInfo::parse(infos_[i]);
      ids_.push_back(info ? info->identity.id() : primitives::RouterId::from(std::vector<std::uint8_t>(32)));
    }
    routers_.resize(count);
  }

  ~SimNetwork() {
    for (auto& r : routers_)
      if (r) r->router.reset();
  }

  // One-way delays of 5 to 50 ms per pair of hosts, drawn from the seed, each packet with up to
  // 5 ms of jitter on top.
  void jitter_links(std::uint64_t seed) {
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    for (std::size_t i = 0; i < size(); ++i) {
      for (std::size_t j = i + 1; j < size(); ++j) {
        const auto latency = std::chrono::milliseconds(5 + next() % 41);
        sim.set_link(plans_[i].ip, plans_[j].ip, {.latency = latency, .jitter = std::chrono::milliseconds(5)});
      }
    }
  }

  // Starts every router that is not late, each knowing every other's router info but the late ones'.
  void start_all_early() {
    for (std::size_t i = 0; i < size(); ++i)
      if (!plans_[i].late) start(i);
  }
  // Starts the late routers, each knowing only the floodfills.
  void start_late() {
    for (std::size_t i = 0; i < size(); ++i)
      if (plans_[i].late) start(i);
  }

  void start(std::size_t i) {
    auto config = config_for(i);
    config.router_info = infos_[i];
    for (std::size_t j = 0; j < size(); ++j) {
      if (j == i || plans_[j].late) continue;
      if (plans_[i].late && !plans_[j].floodfill) continue;
      config.routers.push_back(infos_[j]);
    }
    routers_[i] = start_on(*hosts_[i], std::move(config), nullptr);
  }

  // The router's process is killed: every connection of its host is reset towards the peer,
  // later connects are refused, and its tasks stop at once.
  void kill(std::size_t i) {
    hosts_[i]->crash(korvalen_runtime::sim::CrashKind::Killed);
    if (routers_[i]) routers_[i]->router.reset();
    routers_[i].reset();
  }

  std::size_t size() const noexcept { return plans_.size(); }
  const NodePlan& plan(std::size_t i) const { return plans_[i]; }
  bool running(std::size_t i) const { return routers_[i] && routers_[i]->router && !routers_[i]->ended; }
  korvalen_runtime::sim::Host& host(std::size_t i) { return *hosts_[i]; }
  const primitives::RouterId& router_id(std::size_t i) const { return ids_[i]; }
  const std::vector<std::uint8_t>& router_info(std::size_t i) const { return infos_[i]; }
  Router& router(std::size_t i) { return *routers_[i]->router; }
  // The index of the router with this id, or none.
  std::optional<std::size_t> index_of(const primitives::RouterId& id) const {
    for (std::size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i] == id) return i;
    return std::nullopt;
  }

  double gauge(std::size_t i, std::string_view name) const {
    return hosts_[i]->metrics().gauge_value(name).value_or(0.0);
  }
  std::uint64_t counter(std::size_t i, std::string_view name) const {
    return hosts_[i]->metrics().counter_value(name).value_or(0);
  }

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
    crypto::SecretBytes<32> static_key;
    crypto::SecretBytes<32> signing_key;
    crypto::SecretBytes<32> ntcp2_key;
  };
  struct Running {
    std::optional<Router> router;
    std::optional<events::EventSubscriber> subscriber;
    bool ended = false;
  };

  config::RouterConfig config_for(std::size_t i) const {
    const auto& seed = seeds_[i];
    config::RouterConfig config;
    config::Ntcp2Config ntcp2;
    ntcp2.port = kPort;
    ntcp2.host = plans_[i].ip;
    ntcp2.publish = true;
    ntcp2.key = seed.ntcp2_key;
    config.ntcp2 = std::move(ntcp2);
    config.static_key = seed.static_key;
    config.signing_key = seed.signing_key;
    config.floodfill = plans_[i].floodfill;
    config.allow_local = false;
    config.insecure_tunnels = false;
    config.transit = config::TransitConfig{plans_[i].max_transit_tunnels};
    config.metrics = config::MetricsConfig{kMetricsPort};
    config.sam = plans_[i].sam;
    config.i2cp = plans_[i].i2cp;
    return config;
  }

  static std::shared_ptr<Running> start_on(korvalen_runtime::sim::Host& host, config::RouterConfig config,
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

  std::vector<NodePlan> plans_;
  std::vector<Seed> seeds_;
  std::vector<std::vector<std::uint8_t>> infos_;
  std::vector<primitives::RouterId> ids_;
  std::vector<korvalen_runtime::sim::Host*> hosts_;
  std::vector<std::shared_ptr<Running>> routers_;
};

}  // namespace korvalen_core::tunnel::pool::network::testing
