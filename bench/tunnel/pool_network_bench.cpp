// Simulated seconds per wall-clock second for whole networks of routers with their tunnel pools:
// 50, 100 and 200 `Router<SimRuntime>`s in secure mode over many /16s behind 5-50 ms links,
// three floodfills, each knowing every other's router info. Two minutes of virtual time from the
// start are timed: first connections, exploratory builds, tunnel tests and the traffic through
// every router's transit tunnels. Key generation, signing and router creation are not timed.
#include <benchmark/benchmark.h>

#include <chrono>

#include "korvalen-core/tunnel/pool/network/tests/sim_network.hpp"

namespace {

using namespace std::chrono_literals;
using korvalen_core::tunnel::pool::network::testing::SimNetwork;
using korvalen_core::tunnel::pool::network::testing::spread_nodes;

constexpr auto kSimulated = 120s;

void BM_PoolNetwork(benchmark::State& state) {
  const auto routers = static_cast<std::size_t>(state.range(0));
  double wall_seconds = 0;
  for (auto _ : state) {
    SimNetwork net(spread_nodes(routers, 3, 0, routers / 5), 7);
    net.jitter_links(7);
    net.start_all_early();
    const auto t0 = std::chrono::steady_clock::now();
    net.sim.run_for(kSimulated);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    wall_seconds += took;
    state.SetIterationTime(took);
  }
  const double simulated = std::chrono::duration<double>(kSimulated).count() * static_cast<double>(state.iterations());
  state.counters["simulated_s_per_wall_s"] = simulated / wall_seconds;
  state.counters["ratio"] = simulated / wall_seconds;
  if (routers == 50) state.counters["goal_min"] = 20;
  state.SetLabel("simulated seconds vs wall-clock seconds, " + std::to_string(routers) + " routers");
}

}  // namespace

BENCHMARK(BM_PoolNetwork)->Arg(50)->Arg(100)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
