// The web console's two steady costs, as ratios against a baseline measured in the same run:
// - a status message with 1,024 destinations in each list, against nlohmann-json's dump of the
//   same object built beforehand (goal at most 1.5);
// - a tick that drains 64 status snapshots into the state, against taking the same snapshots
//   from the channel alone (goal at most 2).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen-cli/ui/web/state.hpp"
#include "korvalen-core/events/event_manager.hpp"

namespace {

using korvalen_base::task::Unit;
using korvalen_cli::ui::web::RouterUiState;
using korvalen_core::events::RouterEvent;
using Clock = std::chrono::steady_clock;

std::string client_name(int i) { return "i2p-client-destination-" + std::to_string(i); }
std::string server_name(int i) { return "server-tunnel-" + std::to_string(i); }
std::string address(int i) {
  std::string a = "ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkd" + std::to_string(i % 10);
  return a;
}

RouterEvent status(int first, int count) {
  RouterEvent::Status s;
  s.bandwidth = 123'456'789;
  s.num_routers = 42;
  s.num_transit_tunnels = 17;
  s.num_tunnel_build_failures = 5;
  s.num_tunnels_built = 95;
  s.transit_bandwidth = 9'876'543;
  for (int i = first; i < first + count; ++i) {
    s.client_destinations.push_back(client_name(i));
    s.server_destinations.emplace_back(server_name(i), address(i));
  }
  return RouterEvent{std::move(s)};
}

void BM_StatusMessage(benchmark::State& state) {
  auto [tx, rx] = korvalen_base::task::channel<Unit>(1);
  const auto start = Clock::now();
  RouterUiState ui(start, std::chrono::seconds(1), tx);
  ui.apply(status(0, 1024), start);

  // The same object, as a JSON library holds it, built once outside the timing.
  nlohmann::json object = nlohmann::json::parse(ui.status_message(start + std::chrono::seconds(3725)));

  std::chrono::nanoseconds ours{0}, baseline{0};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string message = ui.status_message(start + std::chrono::seconds(3725));
    auto t1 = Clock::now();
    std::string dumped = object.dump();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(message.data());
    benchmark::DoNotOptimize(dumped.data());
    ours += t1 - t0;
    baseline += t2 - t1;
    bytes = message.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["ratio"] = static_cast<double>(ours.count()) / static_cast<double>(baseline.count());
  state.counters["goal_max"] = 1.5;
  state.SetLabel("status message, 2 x 1,024 destinations vs nlohmann::json::dump of the built object");
}
BENCHMARK(BM_StatusMessage)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_TickDrain(benchmark::State& state) {
  constexpr int kSnapshots = 64;
  auto [tx, rx] = korvalen_base::task::channel<Unit>(1);
  const auto start = Clock::now();
  RouterUiState ui(start, std::chrono::seconds(1), tx);
  ui.apply(status(0, 1024), start);  // lists full: every append also drops the oldest

  auto [events_tx, events_rx] = korvalen_base::task::channel<RouterEvent>(kSnapshots);
  korvalen_core::events::EventSubscriber subscriber(std::move(events_rx));
  std::vector<RouterEvent> snapshots;
  for (int i = 0; i < kSnapshots; ++i) snapshots.push_back(status(2000 + i, 1));
  const auto fill = [&] {
    for (const auto& s : snapshots) (void)events_tx.try_send(s);
  };

  std::chrono::nanoseconds ours{0}, baseline{0};
  for (auto _ : state) {
    fill();
    auto t0 = Clock::now();
    const auto now = Clock::now();
    while (auto event = subscriber.router_status()) ui.apply(std::move(*event), now);
    auto t1 = Clock::now();
    fill();
    auto t2 = Clock::now();
    while (auto event = subscriber.router_status()) benchmark::DoNotOptimize(event->value.index());
    auto t3 = Clock::now();
    ours += t1 - t0;
    baseline += t3 - t2;
  }
  state.counters["ratio"] = static_cast<double>(ours.count()) / static_cast<double>(baseline.count());
  state.counters["goal_max"] = 2.0;
  state.SetLabel("tick draining 64 snapshots into the state vs taking them from the channel alone");
}
BENCHMARK(BM_TickDrain)->Unit(benchmark::kMicrosecond)->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
