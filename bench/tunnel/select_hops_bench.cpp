// Hop selection for a 3-hop tunnel from a profile storage of 1,000 or 5,000 routers, insecure
// (any routers) and /16-diverse, against one pass of get_routers(Any) with the same candidate
// filter in the same run: a selection walks up to four buckets, groups them by /16 and looks up
// the chosen routers, and should cost at most three such passes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "korvalen-core/tunnel/pool/selector/select_hops.hpp"
#include "korvalen-core/tunnel/pool/selector/tests/selector_routers.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::tunnel::pool::selector;
using korvalen_runtime::sim::SimRuntime;
using R = SimRuntime;

struct Fixture {
  korvalen_runtime::sim::Simulation sim{1};
  testing::Storage storage = testing::Storage::create({}, {});
  std::vector<primitives::RouterId> ids;
  TunnelUsage usage;
  primitives::RouterId local = primitives::RouterId::from(std::vector<std::uint8_t>(32, 0xfe));

  // Routers over many /16s, two or three in some, a tenth fast, most standard, some in the rest.
  explicit Fixture(std::size_t n) {
    std::vector<testing::RouterPlan> plans;
    for (std::size_t i = 0; i < n; ++i) {
      const auto subnet = i - i / 3;  // every third router shares the /16 of the one before it
      const testing::Octets ip{static_cast<std::uint8_t>(1 + subnet / 250 % 220), static_cast<std::uint8_t>(subnet % 250),
                               static_cast<std::uint8_t>(i % 200), 7};
      const auto place = i % 10 == 0 ? testing::Place::Fast : i % 10 < 8 ? testing::Place::Standard : testing::Place::Rest;
      plans.push_back(testing::RouterPlan{place, ip, std::nullopt, false});
    }
    ids = testing::fill(storage, plans);
  }
};

Fixture& fixture(std::size_t n) {
  static std::unique_ptr<Fixture> small, large;
  auto& f = n == 1000 ? small : large;
  if (!f) f = std::make_unique<Fixture>(n);
  return *f;
}

void BM_SelectHops(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const bool insecure = state.range(0) != 0;
  auto& f = fixture(static_cast<std::size_t>(state.range(1)));
  const HopChoice choice{kExploratoryBuckets, insecure, true, &f.usage, &f.local};
  double select_ns = 0, pass_ns = 0;
  bool ok = true;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto hops = select_hops(f.storage, choice, 3);
    select_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    ok &= hops.has_value() && hops->size() == 3;
    benchmark::DoNotOptimize(hops);
    t0 = Clock::now();
    auto all = detail::candidates(f.storage, choice, profile::Bucket::Any);
    pass_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(all);
  }
  if (!ok) state.SkipWithError("no hops selected");
  const auto n = static_cast<double>(state.iterations());
  state.counters["select_us"] = select_ns / n / 1e3;
  state.counters["get_routers_any_us"] = pass_ns / n / 1e3;
  state.counters["ratio"] = select_ns / pass_ns;
  state.counters["goal_max"] = 3;
  state.SetLabel(insecure ? "insecure select_hops vs one get_routers(Any)" : "/16-diverse select_hops vs one get_routers(Any)");
}

}  // namespace

BENCHMARK(BM_SelectHops)->ArgsProduct({{1, 0}, {1000, 5000}})->ArgNames({"insecure", "routers"});

BENCHMARK_MAIN();
