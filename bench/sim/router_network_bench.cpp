// What the router code costs per simulated second: a network of whole `Router<SimRuntime>`s, each
// on its own host behind lossy links and knowing every other's router info (as after a reseed),
// runs for five minutes of virtual time. The figures are wall time per router and simulated second
// in the first minute (publications, first connections and lookups) and in the four after it.
// Key generation and signing before the run are not timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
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

// The routers all listen on this one port, as each has a host address of its own.
constexpr std::uint16_t kPort = 25115;
constexpr auto kFirst = 60s;
constexpr auto kSteady = 240s;

// Identity of one router, kept apart from its config because each router is started twice: once to
// obtain its signed router info and once in the timed network. Both starts must use the same
// address and keys, or the info handed to the other routers would not describe the router they
// meet.
struct RouterSeed {
  IpAddr ip;
  bool floodfill = false;
  crypto::SecretBytes<32> static_key;
  crypto::SecretBytes<32> signing_key;
  crypto::SecretBytes<32> ntcp2_key;
};

// Copies from the seed and leaves it intact for the second start. The caller adds what differs
// between the two: the router's own info and the list of the others.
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
  return config;
}

// The members are optional so that the shared object can be made empty and filled once creation
// has succeeded. The subscriber is kept for as long as the router.
struct RunningRouter {
  std::optional<Router> router;
  std::optional<events::EventSubscriber> subscriber;
};

// Creates a router on `host`, waiting for it there, and leaves a task behind that polls it to its
// end. Returns null when creation fails. `info_out` may be null; otherwise the serialized router
// info is moved into it.
std::shared_ptr<RunningRouter> start(Host& host, config::RouterConfig config, std::vector<std::uint8_t>* info_out) {
  auto created = host.block_on(Router::create(std::move(config), nullptr, nullptr));
  if (!created || !created->ok()) return nullptr;
  auto running = std::make_shared<RunningRouter>();
  running->router.emplace(std::move(created->value().router));
  running->subscriber.emplace(std::move(created->value().subscriber));
  if (info_out) *info_out = std::move(created->value().router_info);
  // The task holds its own reference, so the router outlives the caller's pointer until its poll
  // is ready, which callers bring about with `shutdown()`.
  host.spawn(korvalen_base::task::poll_fn([running](Context& cx) -> Poll<Unit> {
    if (running->router->poll(cx).is_pending()) return korvalen_base::task::Pending;
    return Unit{};
  }));
  return running;
}

void BM_RouterNetwork(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  // An eighth of the network, but at least two: 20 routers give 2, 60 give 7 and 200 give 25.
  const std::size_t floodfills = std::max<std::size_t>(2, count / 8);
  double connections = 0;
  double first = 0;
  double steady = 0;
  for (auto _ : state) {
    std::vector<RouterSeed> seeds(count);
    {
      // The block ends this simulation before the next one is made; the signing simulation below
      // is confined in the same way, so no two exist at once.
      Simulation keys(1);
      for (std::size_t i = 0; i < count; ++i) {
        // The second octet tells the routers apart, which holds up to 256 of them: index 256 would
        // wrap to 1, the address of index 0.
        seeds[i].ip = IpAddr::v4(10, static_cast<std::uint8_t>(i + 1), 0, 1);
        seeds[i].floodfill = i < floodfills;
        R::fill_random(seeds[i].static_key.span());
        R::fill_random(seeds[i].signing_key.span());
        R::fill_random(seeds[i].ntcp2_key.span());
      }
    }
    std::vector<std::vector<std::uint8_t>> infos(count);
    {
      Simulation signing(2);
      for (std::size_t i = 0; i < count; ++i) {
        Host& host = signing.add_host(seeds[i].ip);
        auto running = start(host, config_for(seeds[i]), &infos[i]);
        if (!running) {
          state.SkipWithError("a router did not start");
          return;
        }
        // Shutdown needs the polling task to run again, hence the virtual second before the next
        // router starts.
        running->router->shutdown();
        signing.run_for(1s);
      }
    }
    Simulation sim(3);
    sim.set_default_link(LinkConfig{.latency = 30ms, .jitter = 20ms, .bandwidth = 2'000'000, .drop_rate = 0.02});
    std::vector<std::shared_ptr<RunningRouter>> routers;
    // Pointers taken while further hosts are still being added, and read after the run.
    std::vector<Host*> hosts;
    for (std::size_t i = 0; i < count; ++i) {
      Host& host = sim.add_host(seeds[i].ip);
      hosts.push_back(&host);
      auto config = config_for(seeds[i]);
      config.router_info = infos[i];
      // With 200 routers, each gets 199 infos. A router's own info goes into `router_info`
      // instead.
      for (std::size_t j = 0; j < count; ++j)
        if (j != i) config.routers.push_back(infos[j]);
      routers.push_back(start(host, std::move(config), nullptr));
    }
    // The clock starts once all routers are created, so loading the infos stays out of the
    // figures.
    const auto started = std::chrono::steady_clock::now();
    sim.run_for(kFirst);
    const auto settled = std::chrono::steady_clock::now();
    sim.run_for(kSteady);
    first = std::chrono::duration<double>(settled - started).count();
    steady = std::chrono::duration<double>(std::chrono::steady_clock::now() - settled).count();
    // Only the two timed runs count as the iteration's time; reading the gauges and the shutdown
    // below do not.
    state.SetIterationTime(first + steady);
    connections = 0;
    for (auto* host : hosts) connections += host->metrics().gauge_value("connections_count").value_or(0);
    for (auto& running : routers)
      if (running) running->router->shutdown();
    sim.run_for(1s);
  }
  // For example, 12 s of wall time for the first minute of 200 routers is 12,000,000 / 60 / 200 =
  // 1,000 microseconds per router and simulated second.
  const double routers = static_cast<double>(count);
  const double first_s = std::chrono::duration<double>(kFirst).count();
  const double steady_s = std::chrono::duration<double>(kSteady).count();
  // Wall microseconds per router and simulated second, in the first minute (publications,
  // first connections and lookups) and after it.
  state.counters["first_us_per_router_sim_s"] = first * 1e6 / first_s / routers;
  state.counters["steady_us_per_router_sim_s"] = steady * 1e6 / steady_s / routers;
  state.counters["sim_s_per_s"] = (first_s + steady_s) / (first + steady);
  state.counters["connections"] = connections;
  state.SetLabel("router code per simulated second");
}
// One iteration, as the timings and the connection count are overwritten by each pass rather than
// summed.
BENCHMARK(BM_RouterNetwork)->Arg(20)->Arg(60)->Arg(200)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
