// Exploration across a simulated network: 50 `Router<SimRuntime>`s on their own hosts, five of
// them floodfills, transit on, each starting with the floodfills' router infos only. Routers
// publish to the floodfills, which flood to each other; exploration then has every router learn
// the others. Each router's profile backups (every 15 minutes) show what it knows.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvalen-core/router/testing/sim_router.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using namespace korvalen_core;
using namespace std::chrono_literals;
using korvalen_base::net::IpAddr;
using korvalen_runtime::sim::Host;
using korvalen_runtime::sim::LinkConfig;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using R = SimRuntime;
using Router = router::Router<R>;

constexpr std::uint16_t kPort = 25116;

struct RouterSeed {
  IpAddr ip;
  bool floodfill = false;
  crypto::SecretBytes<32> static_key;
  crypto::SecretBytes<32> signing_key;
  crypto::SecretBytes<32> ntcp2_key;
};

config::RouterConfig config_for(const RouterSeed& seed) {
  config::RouterConfig config;
  config::Ntcp2Config ntcp2;
  ntcp2.port = kPort;
  ntcp2.host = seed.ip;
  ntcp2.publish = true;
  ntcp2.key = seed.ntcp2_key;
  config.ntcp2 = std::move(ntcp2);
  config.static_key = seed.static_key;
  config.signing_key = seed.signing_key;
  config.floodfill = seed.floodfill;
  config.allow_local = true;
  config.insecure_tunnels = true;
  config.transit = config::TransitConfig{};
  // No exploratory tunnels: this network follows the database alone, so explorations go straight
  // to the floodfills, and twelve hours of fifty routers building pools would take too long.
  config::ExploratoryConfig exploratory;
  exploratory.inbound_count = 0;
  exploratory.outbound_count = 0;
  config.exploratory = exploratory;
  return config;
}

// The routers the backups have stored and not removed since (a backup names only what changed).
class KnownRouters : public profile::Storage {
 public:
  void save(std::vector<profile::StorageEntry> entries) override {
    for (auto& entry : entries) known_.insert(std::move(entry.router_id));
  }
  void forget(std::vector<std::string> router_ids) override {
    for (const auto& id : router_ids) known_.erase(id);
  }
  const std::set<std::string>& known() const noexcept { return known_; }

 private:
  std::set<std::string> known_;
};

struct RunningRouter {
  std::optional<Router> router;
  std::optional<events::EventSubscriber> subscriber;
  bool ended = false;
};

std::shared_ptr<RunningRouter> start(Host& host, config::RouterConfig config, std::shared_ptr<profile::Storage> storage,
                                     std::vector<std::uint8_t>* info_out) {
  auto created = host.block_on(Router::create(std::move(config), nullptr, std::move(storage)));
  if (!created || !created->ok()) return nullptr;
  auto running = std::make_shared<RunningRouter>();
  running->router.emplace(std::move(created->value().router));
  running->subscriber.emplace(std::move(created->value().subscriber));
  if (info_out) *info_out = std::move(created->value().router_info);
  host.spawn(korvalen_base::task::poll_fn([running](Context& cx) -> Poll<Unit> {
    if (running->router->poll(cx).is_pending()) return korvalen_base::task::Pending;
    running->ended = true;
    return Unit{};
  }));
  return running;
}

struct ExplorationRun {
  // For each router, how many of the other routers its last backup named: at the end, and at
  // the first checkpoint.
  std::vector<std::size_t> known;
  std::vector<std::size_t> known_at_checkpoint;
  korvalen_base::task::Duration took{0};
  std::size_t alive = 0;
};

// Runs until every router knows at least `share` of the others, or `limit` has passed.
ExplorationRun run_network(std::uint64_t seed, std::size_t count, std::size_t floodfills, double share,
                           korvalen_base::task::Duration limit, korvalen_base::task::Duration checkpoint) {
  std::vector<RouterSeed> seeds(count);
  {
    Simulation keys(seed);
    for (std::size_t i = 0; i < count; ++i) {
      seeds[i].ip = IpAddr::v4(10, static_cast<std::uint8_t>(i + 1), 0, 1);
      seeds[i].floodfill = i < floodfills;
      R::fill_random(seeds[i].static_key.span());
      R::fill_random(seeds[i].signing_key.span());
      R::fill_random(seeds[i].ntcp2_key.span());
    }
  }
  std::vector<std::vector<std::uint8_t>> infos(count);
  {
    Simulation signing(seed + 1);
    for (std::size_t i = 0; i < count; ++i) {
      Host& host = signing.add_host(seeds[i].ip);
      auto running = start(host, config_for(seeds[i]), nullptr, &infos[i]);
      EXPECT_TRUE(running) << "router " << i << " did not start";
      if (running) running->router->shutdown();
      signing.run_for(1s);
    }
  }

  Simulation sim(seed + 2);
  sim.set_default_link(LinkConfig{.latency = 30ms, .jitter = 20ms, .bandwidth = 2'000'000, .drop_rate = 0.01});
  std::vector<std::shared_ptr<RunningRouter>> routers;
  std::vector<std::shared_ptr<KnownRouters>> known;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    Host& host = sim.add_host(seeds[i].ip);
    auto config = config_for(seeds[i]);
    config.router_info = infos[i];
    for (std::size_t j = 0; j < floodfills; ++j)
      if (j != i) config.routers.push_back(infos[j]);
    known.push_back(std::make_shared<KnownRouters>());
    routers.push_back(start(host, std::move(config), known.back(), nullptr));
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto info = primitives::RouterInfo::parse(infos[i]);
    EXPECT_TRUE(info);
    names.push_back(info ? info->identity.id().text() : std::string());
  }

  ExplorationRun result;
  result.known.assign(count, 0);
  const auto needed = static_cast<std::size_t>(std::ceil(share * static_cast<double>(count - 1)));
  // Backups are taken every 15 minutes.
  for (auto elapsed = korvalen_base::task::Duration(0); elapsed < limit;) {
    sim.run_for(15min);
    elapsed += 15min;
    std::size_t satisfied = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t n = 0;
      for (std::size_t j = 0; j < count; ++j) n += j != i && known[i]->known().contains(names[j]);
      result.known[i] = n;
      satisfied += n >= needed;
    }
    result.took = elapsed;
    if (elapsed == checkpoint) result.known_at_checkpoint = result.known;
    if (satisfied == count) break;
  }
  for (const auto& running : routers) result.alive += running && !running->ended;
  for (auto& running : routers)
    if (running) running->router->shutdown();
  sim.run_for(1s);
  return result;
}

// Floodfills keep the router infos whose routing keys fall near their hashes and name, in an
// exploration answer, only routers whose router infos they keep; each exploration asks a floodfill
// chosen apart from its key, so every router is named by some floodfill. Several seeds, since which
// routers are hard to find depends on where the hashes fall.
TEST(SimulatedExploration, FiftyRoutersLearnNinetyPercentOfEachOtherWithinTwelveHours) {
  for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    const auto run = run_network(seed, 50, 5, 0.9, 12h, 1h);
    EXPECT_EQ(run.alive, 50u);
    for (std::size_t i = 0; i < run.known.size(); ++i) EXPECT_GE(run.known[i], 45u) << "router " << i;
    std::printf("seed %llu: every router knew 90%% of the others after %lld virtual minutes\n",
                static_cast<unsigned long long>(seed),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(run.took).count()));
    if (seed != 1) continue;
    // The same seed gives the same counts.
    const auto again = run_network(seed, 50, 5, 0.9, 1h, 1h);
    ASSERT_EQ(run.known_at_checkpoint.size(), 50u);
    EXPECT_EQ(run.known_at_checkpoint, again.known_at_checkpoint);
  }
}

}  // namespace
