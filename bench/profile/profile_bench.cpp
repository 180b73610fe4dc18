// Router selection and the minute's bucket rebuild at 10,000 routers. Each figure comes with a
// baseline from the same run: selection against copying a plain vector of as many ids through
// the same filter, the rebuild against sorting as many scores. The rebuild benchmarks also
// report the longest time one profile write (a counter update) was kept waiting.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <mutex>
#include <thread>
#include <vector>

#include "korvalen-core/profile/profile_tables.hpp"
#include "korvalen-core/profile/tests/router_infos.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::profile;

constexpr std::size_t kRouters = 10'000;

struct Fixture {
  std::vector<testing::TestRouter> routers;
  std::unique_ptr<ProfileTables> tables;
  Time now{std::chrono::seconds(1'700'000'000)};

  Fixture() {
    std::mt19937 rng(1);
    for (std::size_t i = 0; i < kRouters; ++i) {
      routers.push_back(testing::make_router({.caps = i % 10 == 0 ? "XR" : "LR"}));
    }
    tables = std::make_unique<ProfileTables>(std::span<const std::vector<std::uint8_t>>(),
                                             std::span<const StoredProfile>());
    for (auto& r : routers) {
      tables->add_router(r.info);
      const auto accepts = rng() % 10, rejects = rng() % 4;
      for (std::uint32_t i = 0; i < accepts; ++i) tables->tunnel_accepted(r.id(), now);
      for (std::uint32_t i = 0; i < rejects; ++i) tables->tunnel_rejected(r.id(), now - std::chrono::hours(1));
    }
    tables->rebuild_buckets();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool usable(const primitives::RouterInfo& info, const Profile& profile, Time now) {
  return !profile.is_failing_at(now) && info.is_reachable() && !info.capabilities.is_congested();
}

void BM_SelectStandard(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto ids = f.tables->get_routers(Bucket::Standard, [&](const auto&, const auto& info, const auto& profile) {
      return usable(info, profile, f.now);
    });
    benchmark::DoNotOptimize(ids);
  }
}

void BM_SelectAny(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto ids = f.tables->get_routers(Bucket::Any, [&](const auto&, const auto& info, const auto&) {
      return info.is_reachable();
    });
    benchmark::DoNotOptimize(ids);
  }
}

// Baseline: the same filter over a plain vector, no locks and no lookups.
void BM_SelectBaselineVector(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::pair<primitives::RouterId, const primitives::RouterInfo*>> plain;
  for (auto& r : f.routers) plain.emplace_back(r.id(), &r.info);
  for (auto _ : state) {
    std::vector<primitives::RouterId> ids;
    for (auto& [id, info] : plain)
      if (info->is_reachable()) ids.push_back(id);
    benchmark::DoNotOptimize(ids);
  }
}

// Runs rebuilds while one writer updates counters and `selectors` threads select, and reports
// the longest single counter update seen while rebuilding (goal: at most 5 ms with 8 selectors).
// The writer alternates each update with one of a private counter under a private mutex, which
// waits for nobody: its longest time is the scheduling noise of the machine in the same run.
void run_rebuilds(benchmark::State& state, int selectors) {
  auto& f = fixture();
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> worst_ns{0};
  std::atomic<std::int64_t> worst_private_ns{0};
  std::atomic<bool> rebuilding{false};
  auto note = [&rebuilding](std::atomic<std::int64_t>& worst, std::chrono::steady_clock::time_point started) {
    const auto took = (std::chrono::steady_clock::now() - started).count();
    if (rebuilding.load(std::memory_order_relaxed) && took > worst.load(std::memory_order_relaxed)) {
      worst.store(took, std::memory_order_relaxed);
    }
  };
  std::thread writer([&] {
    std::mutex private_lock;
    std::uint64_t private_counter = 0;
    std::size_t i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const auto& id = f.routers[i++ % f.routers.size()].id();
      auto started = std::chrono::steady_clock::now();
      f.tables->lookup_succeeded(id);
      note(worst_ns, started);
      started = std::chrono::steady_clock::now();
      {
        std::lock_guard guard(private_lock);
        benchmark::DoNotOptimize(++private_counter);
      }
      note(worst_private_ns, started);
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < selectors; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto ids = f.tables->get_routers(Bucket::Fast, [&](const auto&, const auto& info, const auto& profile) {
          return usable(info, profile, f.now);
        });
        benchmark::DoNotOptimize(ids);
      }
    });
  }
  for (auto _ : state) {
    rebuilding.store(true);
    f.tables->rebuild_buckets();
    rebuilding.store(false);
  }
  stop.store(true);
  writer.join();
  for (auto& r : readers) r.join();
  state.counters["max_writer_block_us"] = static_cast<double>(worst_ns.load()) / 1000.0;
  state.counters["max_private_op_us"] = static_cast<double>(worst_private_ns.load()) / 1000.0;
  if (selectors == 8) {
    // Not a ratio: the longest wait in milliseconds against its 5 ms bound.
    state.counters["ratio"] = static_cast<double>(worst_ns.load()) / 1e6;
    state.counters["goal_max"] = 5.0;
    state.SetLabel("longest counter update ms");
  }
}

void BM_Rebuild(benchmark::State& state) { run_rebuilds(state, 0); }
void BM_RebuildWith8Selectors(benchmark::State& state) { run_rebuilds(state, 8); }

// Baseline: a stable sort of as many scores.
void BM_RebuildBaselineSort(benchmark::State& state) {
  std::mt19937 rng(2);
  std::vector<std::pair<std::size_t, double>> scores(kRouters);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = {i, static_cast<double>(rng() % 1000)};
    state.ResumeTiming();
    std::stable_sort(scores.begin(), scores.end(), [](auto& a, auto& b) { return a.second > b.second; });
    benchmark::DoNotOptimize(scores);
  }
}

BENCHMARK(BM_SelectBaselineVector)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectStandard)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectAny)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectAny)->Threads(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RebuildBaselineSort)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RebuildWith8Selectors)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
