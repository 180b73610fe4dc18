// Wake-to-run of a task against an asio::post of an empty handler, on the same one-thread
// io_context in the same run. Goal: a wake costs at most 1.2x a post (counters `wake_per_post`
// and `ratio`).
#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>

#include "korvalen-runtime/runtime/detail/executor_core.hpp"
#include "korvalen-base/task/future.hpp"

namespace {

using korvalen_runtime::runtime::detail::ExecutorCore;
namespace task = korvalen_base::task;
using Clock = std::chrono::steady_clock;

constexpr int kCycles = 20000;

// A task that wakes itself kCycles times: every cycle is one wake, one post and one run.
std::chrono::nanoseconds time_wakes(ExecutorCore& core) {
  std::promise<void> done;
  int count = 0;
  const auto start = Clock::now();
  task::spawn_on(core.scheduler(), task::poll_fn([&](task::Context& cx) -> task::Poll<task::Unit> {
    if (++count < kCycles) {
      cx.waker().wake();
      return task::Pending;
    }
    done.set_value();
    return task::Unit{};
  }));
  done.get_future().wait();
  return Clock::now() - start;
}

// A handler that posts itself again kCycles times.
struct Repost {
  ExecutorCore* core;
  int* count;
  std::promise<void>* done;
  void operator()() const {
    if (++*count < kCycles) {
      boost::asio::post(core->io(), *this);
    } else {
      done->set_value();
    }
  }
};

std::chrono::nanoseconds time_posts(ExecutorCore& core) {
  std::promise<void> done;
  int count = 0;
  const auto start = Clock::now();
  boost::asio::post(core.io(), Repost{&core, &count, &done});
  done.get_future().wait();
  return Clock::now() - start;
}

void BM_WakeToRunVsPost(benchmark::State& state) {
  ExecutorCore core(1, 1);
  std::chrono::nanoseconds wakes{0}, posts{0};
  for (auto _ : state) {
    wakes += time_wakes(core);
    posts += time_posts(core);
  }
  const double cycles = static_cast<double>(state.iterations()) * kCycles;
  state.counters["wake_ns"] = static_cast<double>(wakes.count()) / cycles;
  state.counters["post_ns"] = static_cast<double>(posts.count()) / cycles;
  state.counters["wake_per_post"] = static_cast<double>(wakes.count()) / static_cast<double>(posts.count());
  state.counters["ratio"] = state.counters["wake_per_post"];
  state.counters["goal_max"] = 1.2;
  state.SetLabel("wake_per_post vs asio::post of an empty handler");
}
BENCHMARK(BM_WakeToRunVsPost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
