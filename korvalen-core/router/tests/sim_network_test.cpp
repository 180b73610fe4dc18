// A simulated network of real routers: 60 `Router<SimRuntime>`s on their own hosts, some of
// them floodfills, lossy and slow links, every router knowing every other's router info (as
// after a reseed). The network runs for minutes of virtual time; whatever the subsystems do in
// that time, no router may end, fail or log an error, and the same seed must give the same run.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvalen-core/router/testing/sim_router.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using namespace korvalen_core;
using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;
using korvalen_base::log::Level;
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

constexpr std::uint16_t kPort = 25115;

// What stays the same for a router between the two simulations: its address and keys.
struct RouterSeed {
  IpAddr ip;
  bool floodfill = false;
  crypto::SecretBytes<32> static_key;
  crypto::SecretBytes<32> signing_key;
  crypto::SecretBytes<32> ntcp2_key;
};

IpAddr address_of(std::size_t index) {
  // Every router in its own /16, as on the real network.
  return IpAddr::v4(10, static_cast<std::uint8_t>(index + 1), 0, 1);
}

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
  config.metrics = config::MetricsConfig{7788};
  return config;
}

struct RunningRouter {
  std::optional<Router> router;
  std::optional<events::EventSubscriber> subscriber;
  bool ended = false;
};

// Starts a router on its host and keeps its future running as a task of that host.
std::shared_ptr<RunningRouter> start(Host& host, config::RouterConfig config, std::vector<std::uint8_t>* info_out) {
  auto created = host.block_on(Router::create(std::move(config), nullptr, nullptr));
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

struct NetworkRun {
  std::size_t routers_alive = 0;
  // Routers holding at least one connection at the end, and how many of them are floodfills
  // connected to every other router's publication.
  std::size_t routers_connected = 0;
  std::size_t floodfill_connections = 0;
  std::size_t error_lines = 0;
  std::vector<std::string> trace;
};

NetworkRun run_network(std::uint64_t seed, std::size_t count, std::size_t floodfills,
                       korvalen_base::task::Duration duration) {
  std::vector<RouterSeed> seeds(count);
  {
    // The first simulation only draws the keys and signs each router's router info.
    Simulation keys(seed);
    for (std::size_t i = 0; i < count; ++i) {
      seeds[i].ip = address_of(i);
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
      auto running = start(host, config_for(seeds[i]), &infos[i]);
      EXPECT_TRUE(running) << "router " << i << " did not start";
      if (running) running->router->shutdown();
      signing.run_for(1s);
    }
  }

  NetworkRun result;
  CaptureLogs logs;
  Simulation sim(seed + 2);
  sim.set_default_link(LinkConfig{.latency = 30ms, .jitter = 20ms, .bandwidth = 2'000'000, .drop_rate = 0.02});
  std::vector<std::shared_ptr<RunningRouter>> routers;
  std::vector<Host*> hosts;
  for (std::size_t i = 0; i < count; ++i) {
    Host& host = sim.add_host(seeds[i].ip);
    hosts.push_back(&host);
    auto config = config_for(seeds[i]);
    // The identity signed in the first run, as a restarted router reuses its router.info.
    config.router_info = infos[i];
    for (std::size_t j = 0; j < count; ++j)
      if (j != i) config.routers.push_back(infos[j]);
    routers.push_back(start(host, std::move(config), nullptr));
  }
  sim.run_for(duration);

  for (const auto& running : routers)
    if (running && !running->ended) ++result.routers_alive;
  for (std::size_t i = 0; i < count; ++i) {
    const auto connections = hosts[i]->metrics().gauge_value("connections_count").value_or(0);
    if (connections >= 1) ++result.routers_connected;
    if (seeds[i].floodfill) result.floodfill_connections += static_cast<std::size_t>(connections);
  }
  for (const auto& event : logs.events()) {
    if (event.level == Level::Error) ++result.error_lines;
    std::string line = event.target + ": " + event.message;
    for (const auto& field : event.fields) line += " " + field.name + "=" + field.value;
    result.trace.push_back(std::move(line));
  }
  for (auto& running : routers)
    if (running) running->router->shutdown();
  sim.run_for(1s);
  return result;
}

TEST(SimulatedNetwork, SixtyRoutersLiveThroughFiveMinutesOfLossyLinks) {
  const auto run = run_network(7, 60, 8, 5min);
  EXPECT_EQ(run.routers_alive, 60u);
  EXPECT_EQ(run.error_lines, 0u);
  // Every router publishes its router info to the floodfills closest to it, so each holds a
  // connection and the floodfills hold many.
  EXPECT_EQ(run.routers_connected, 60u);
  EXPECT_GE(run.floodfill_connections, 52u);
  EXPECT_FALSE(run.trace.empty());
}

TEST(SimulatedNetwork, SameSeedSameRun) {
  const auto first = run_network(11, 12, 3, 1min);
  const auto second = run_network(11, 12, 3, 1min);
  EXPECT_EQ(first.trace, second.trace);
}

}  // namespace
