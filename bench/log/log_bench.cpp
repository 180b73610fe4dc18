// Cost of log call sites, as ratios against an empty loop measured in the same run:
//   - a disabled KLOG_DEBUG with three fields (the filter is at INFO), which should be close to
//     the empty loop;
//   - an enabled KLOG_INFO with the same fields, formatted and written to /dev/null.
#include <fcntl.h>

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "korvalen-base/log/filter.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/subscriber.hpp"

namespace {

const std::string router_id = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-~AbCdEf=";

// The other two benchmarks repeat this increment and both barriers, so what they take beyond this
// loop is the cost of the log call. Its name is looked up as a string in print_ratios, so rename
// both together.
void BM_EmptyLoop(benchmark::State& state) {
  std::uint32_t tunnel_id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++tunnel_id);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EmptyLoop);

void BM_DisabledDebugThreeFields(benchmark::State& state) {
  std::uint32_t tunnel_id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++tunnel_id);
    KLOG_DEBUG("korvalen::tunnel::pool", "tunnel built", KV("tunnel_id", tunnel_id), KV("router_id", router_id),
               KV("hops", 3));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledDebugThreeFields);

void BM_EnabledInfoThreeFieldsToNullSink(benchmark::State& state) {
  std::uint32_t tunnel_id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++tunnel_id);
    KLOG_INFO("korvalen::tunnel::pool", "tunnel built", KV("tunnel_id", tunnel_id), KV("router_id", router_id),
              KV("hops", 3));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EnabledInfoThreeFieldsToNullSink);

// Prints the usual console report and remembers each benchmark's time on the way, since the ratios
// need the baseline and the others together.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Skips aggregates such as mean and median. With repetitions, the last run of a name
      // replaces the earlier ones.
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    const auto baseline = times_.find("BM_EmptyLoop");
    // A command-line filter can leave the baseline out; then there is nothing to divide by and no
    // ratio is printed.
    if (baseline == times_.end() || baseline->second <= 0) return;
    for (const auto& [name, time] : times_) {
      // A baseline of 0.5 ns and a call of 1.5 ns print 3.00. The times compare directly because
      // all the benchmarks here keep the default time unit.
      if (name != baseline->first) std::printf("%s / BM_EmptyLoop = %.2f\n", name.c_str(), time / baseline->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The subscriber must be in place before any benchmark runs. The descriptor stays open until the
  // process ends, as log lines are written to it throughout.
  if (null_fd < 0 || !korvalen_base::log::install_subscriber(korvalen_base::log::Filter{}, {.colour = true, .fd = null_fd})) {
    std::fputs("cannot install the log subscriber\n", stderr);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
