#pragma once
// Times our wrapper and the raw OpenSSL calls it stands for in the same run, in alternating
// batches, and reports our speed relative to the raw calls (1.0 = as fast, higher = faster)
// and the heap allocations per operation of our side.

#include <chrono>
#include <cstddef>
#include <utility>

#include <benchmark/benchmark.h>

namespace korvalen_bench {

// Heap allocations of the whole process so far (alloc_counter.cpp replaces operator new).
std::size_t heap_allocations() noexcept;

namespace detail {

// Runs both timings, the one that went second last time first, and flips the order.
template <class TimeOurs, class TimeRaw>
void in_turns(bool& ours_first, TimeOurs& time_ours, TimeRaw& time_raw) {
  if (ours_first) {
    time_ours();
    time_raw();
  } else {
    time_raw();
    time_ours();
  }
  ours_first = !ours_first;
}

inline void report(benchmark::State& state, double ops, double ours_ns, double raw_ns, std::size_t our_allocations) {
  state.counters["speed_vs_raw"] = raw_ns / ours_ns;
  state.counters["ours_ns"] = ours_ns / ops;
  state.counters["raw_ns"] = raw_ns / ops;
  state.counters["allocs_per_op"] = static_cast<double>(our_allocations) / ops;
}

}  // namespace detail

// Times `ours` and `baseline` in alternating batches of `batch` calls, so that a busy machine
// slows both alike; the total time of each, in nanoseconds.
template <class Ours, class Baseline>
std::pair<double, double> in_turns(benchmark::State& state, Ours&& ours, Baseline&& baseline, int batch) {
  using Clock = std::chrono::steady_clock;
  double ours_ns = 0, baseline_ns = 0;
  bool ours_first = true;
  const auto time = [&](auto& f, double& total) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) f();
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    auto time_ours = [&] { time(ours, ours_ns); };
    auto time_baseline = [&] { time(baseline, baseline_ns); };
    detail::in_turns(ours_first, time_ours, time_baseline);
  }
  return {ours_ns, baseline_ns};
}

template <class Ours, class Raw>
void run_against_raw(benchmark::State& state, Ours&& ours, Raw&& raw, int batch = 32) {
  using Clock = std::chrono::steady_clock;
  double ours_ns = 0, raw_ns = 0;
  std::size_t our_allocations = 0;
  bool ours_first = true;
  for (auto _ : state) {
    auto time_ours = [&] {
      const std::size_t before = heap_allocations();
      const auto t0 = Clock::now();
      for (int i = 0; i < batch; ++i) ours();
      ours_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      our_allocations += heap_allocations() - before;
    };
    auto time_raw = [&] {
      const auto t0 = Clock::now();
      for (int i = 0; i < batch; ++i) raw();
      raw_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    };
    detail::in_turns(ours_first, time_ours, time_raw);
  }
  detail::report(state, static_cast<double>(state.iterations()) * batch, ours_ns, raw_ns, our_allocations);
}

// The same, for operations that need their input restored first: `prepare_*` runs before each
// operation, outside the timing, and each operation is timed on its own.
template <class PrepareOurs, class Ours, class PrepareRaw, class Raw>
void run_against_raw_prepared(benchmark::State& state, PrepareOurs&& prepare_ours, Ours&& ours,
                              PrepareRaw&& prepare_raw, Raw&& raw) {
  using Clock = std::chrono::steady_clock;
  double ours_ns = 0, raw_ns = 0;
  std::size_t our_allocations = 0;
  bool ours_first = true;
  for (auto _ : state) {
    auto time_ours = [&] {
      prepare_ours();
      const std::size_t before = heap_allocations();
      const auto t0 = Clock::now();
      ours();
      ours_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      our_allocations += heap_allocations() - before;
    };
    auto time_raw = [&] {
      prepare_raw();
      const auto t0 = Clock::now();
      raw();
      raw_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    };
    detail::in_turns(ours_first, time_ours, time_raw);
  }
  detail::report(state, static_cast<double>(state.iterations()), ours_ns, raw_ns, our_allocations);
}

}  // namespace korvalen_bench
