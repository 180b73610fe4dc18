// Start-up cost of a well-populated base directory: 5,000 stored router infos with their
// profiles, read back (and parsed, as the router's profile storage does next).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>

#include "korvalen-cli/config/config.hpp"
#include "korvalen-cli/storage/router_files.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "router_infos.hpp"

namespace {

namespace fs = std::filesystem;
using korvalen_cli::config::Config;

constexpr std::size_t kRouters = 5'000;

// The kernel keeps `ru_maxrss` as a high-water mark for the whole process, so the figure never
// falls. A benchmark that runs later also reports the peak left by earlier ones.
long peak_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One base directory for the whole run, filled through the program's own writers.
const fs::path& populated_base() {
  // The first caller fills the directory and later calls return the same path. Each benchmark
  // calls this before its timed loop, so the 5,000 writes are not measured.
  static const fs::path base = [] {
    std::string pattern = (fs::temp_directory_path() / "korvalen-bench-storage-XXXXXX").string();
    // `mkdtemp` writes the chosen name over the six X characters, so `pattern` has to be a mutable
    // string and `dir` is taken from it only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path dir = pattern;
    if (!korvalen_cli::config::create_netdb_dirs(dir / "netDb") ||
        !korvalen_cli::config::create_profile_dirs(dir / "peerProfiles")) {
      std::abort();
    }
    korvalen_core::profile::Profile profile;
    profile.last_activity = std::chrono::seconds(1'700'000'000);
    profile.num_accepted = 12;
    for (const auto& router : korvalen_core::profile::testing::make_routers(kRouters)) {
      const auto& id = router.id().text();
      if (!korvalen_cli::storage::write_router_info(dir, id, router.bytes())) std::abort();
      if (!korvalen_cli::storage::write_profile(dir, id, profile)) std::abort();
    }
    std::atexit([] { fs::remove_all(populated_base()); });
    return dir;
  }();
  return base;
}

void BM_LoadRouterInfos(benchmark::State& state) {
  const auto& base = populated_base();
  // Read after the base exists, so memory used to fill it counts as part of the starting peak.
  // Growth stays 0 when loading needs no more than that earlier peak.
  const long rss_before = peak_rss_kb();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto routers = Config::load_router_infos(base);
    // Reset in each iteration, so `loaded_kib` describes one load and not the sum over the run.
    bytes = 0;
    for (const auto& r : routers) bytes += r.size();
    if (routers.size() != kRouters) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(routers);
  }
  state.counters["routers"] = kRouters;
  state.counters["loaded_kib"] = static_cast<double>(bytes) / 1024.0;
  state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kb());
  state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_rss_kb() - rss_before);
}
BENCHMARK(BM_LoadRouterInfos)->Unit(benchmark::kMillisecond);

void BM_LoadProfiles(benchmark::State& state) {
  const auto& base = populated_base();
  // `profiles` is destroyed at the end of the loop body, so the time covers freeing the result as
  // well as loading it.
  for (auto _ : state) {
    auto profiles = Config::load_profiles(base);
    if (profiles.size() != kRouters) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(profiles);
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kb());
}
BENCHMARK(BM_LoadProfiles)->Unit(benchmark::kMillisecond);

void BM_LoadAndParseRouterInfos(benchmark::State& state) {
  const auto& base = populated_base();
  for (auto _ : state) {
    std::size_t parsed = 0;
    for (const auto& bytes : Config::load_router_infos(base)) {
      // `has_value()` adds 1 for a parsed router info and 0 for a failed one, so one failure
      // leaves `parsed` at 4,999 and the check below reports it. The files are read again in every
      // iteration, so parsing is what this adds to BM_LoadRouterInfos.
      parsed += korvalen_core::primitives::RouterInfo::parse(bytes).has_value();
    }
    if (parsed != kRouters) state.SkipWithError("router infos failed to parse");
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kb());
}
BENCHMARK(BM_LoadAndParseRouterInfos)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
