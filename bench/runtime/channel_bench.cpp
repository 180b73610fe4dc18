// Bounded channel: try_send from producer threads, received by one task on the executor that
// sleeps on its waker when the queue is empty. Reported as ns per message (counter `ns_per_op`),
// next to a mutex, deque and condition variable handoff measured in the same run
// (`ns_per_op_baseline`); `ratio` is ours over the baseline, goal at most 1.0.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/channel.hpp"

namespace {

namespace task = korvalen_base::task;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 200000;
constexpr std::size_t kCapacity = 1024;

std::chrono::nanoseconds run_channel(korvalen_runtime::runtime::Executor& executor, int producers) {
  auto [tx, rx] = task::channel<std::uint64_t>(kCapacity);
  const int per_producer = kMessages / producers;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([sender = tx, per_producer]() mutable {
      for (int i = 0; i < per_producer; ++i) {
        std::uint64_t value = static_cast<std::uint64_t>(i);
        while (auto refused = sender.try_send(value)) {
          value = refused->value;
          std::this_thread::yield();
        }
      }
    });
  }
  { auto drop = std::move(tx); }
  auto received = executor.block_on([](task::Receiver<std::uint64_t> rx) -> task::Async<int> {
    int n = 0;
    while (co_await rx.recv()) ++n;
    co_return n;
  }(std::move(rx)));
  for (auto& t : threads) t.join();
  benchmark::DoNotOptimize(received);
  return Clock::now() - start;
}

// The same handoff through a mutex, a deque and a condition variable.
std::chrono::nanoseconds run_baseline(int producers) {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::uint64_t> queue;
  const int per_producer = kMessages / producers;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, per_producer] {
      for (int i = 0; i < per_producer; ++i) {
        for (;;) {
          std::unique_lock lock(mutex);
          if (queue.size() < kCapacity) {
            queue.push_back(static_cast<std::uint64_t>(i));
            break;
          }
          lock.unlock();
          std::this_thread::yield();
        }
        ready.notify_one();
      }
    });
  }
  int n = 0;
  while (n < per_producer * producers) {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !queue.empty(); });
    queue.pop_front();
    ++n;
  }
  for (auto& t : threads) t.join();
  return Clock::now() - start;
}

void BM_ChannelTrySendReceive(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  korvalen_runtime::runtime::Executor executor(1);
  std::chrono::nanoseconds ours{0}, baseline{0};
  for (auto _ : state) {
    ours += run_channel(executor, producers);
    baseline += run_baseline(producers);
  }
  const double messages = static_cast<double>(state.iterations()) * (kMessages / producers * producers);
  state.counters["ns_per_op"] = static_cast<double>(ours.count()) / messages;
  state.counters["ns_per_op_baseline"] = static_cast<double>(baseline.count()) / messages;
  state.counters["ratio"] = static_cast<double>(ours.count()) / static_cast<double>(baseline.count());
  if (producers <= 4) state.counters["goal_max"] = 1.0;  // 16 producers: reported, no goal
  state.SetLabel("try_send + receive, " + std::to_string(producers) +
                 " producers vs mutex + deque + condition variable");
}
BENCHMARK(BM_ChannelTrySendReceive)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
