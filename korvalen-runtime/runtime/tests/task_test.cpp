// Tasks, task sets, timers, clocks and the executor's life cycle on real worker threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-runtime/runtime/tests/support.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/oneshot.hpp"

using namespace runtime_test;
using namespace std::chrono_literals;
using korvalen_runtime::runtime::Executor;
using korvalen_base::task::oneshot;
using korvalen_base::task::OneshotReceiver;
using korvalen_base::task::Pending;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;

namespace {
template <class T>
using JoinSet = AsyncRuntime::JoinSet<T>;
}

TEST(AsyncTasks, JoinSetWakesOnPushAndYieldsResultsAndFailures) {
  Executor executor(4);
  auto results = executor.block_on([]() -> Async<std::vector<int>> {
    std::vector<int> seen;
    JoinSet<int> set;
    // Empty: pending, and the waker is kept.
    bool pending = co_await poll_fn([&](Context& cx) -> Poll<bool> { return set.poll_next(cx).is_pending(); });
    seen.push_back(pending ? 1 : 0);
    auto [tx, rx] = oneshot<int>();
    // The receiver is a parameter, not a capture: the lambda is a temporary, and a resumed
    // coroutine would read its captures after it is gone. A received 21 becomes 42, while a lost
    // sender would give -2 * 2 = -4.
    set.push([](OneshotReceiver<int> rx) -> Async<int> { co_return (co_await std::move(rx)).value_or(-2) * 2; }(std::move(rx)));
    set.push([]() -> Async<int> {
      co_await AsyncRuntime::delay(5ms);
      throw std::runtime_error("task failed on purpose");
      co_return 0;
    }());
    // The value comes from a plain thread after 30 ms, well behind the 5 ms failure, which fixes
    // the expected order of the results.
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(30ms);
      (void)tx.send(21);
    });
    // `seen` already holds the pending flag, so the loop collects two results. The task that
    // throws arrives as an empty optional and is recorded as -1.
    while (seen.size() < 3) {
      auto next = co_await poll_fn([&](Context& cx) { return set.poll_next(cx); });
      seen.push_back(next.value_or(-1));
    }
    sender.join();
    // A length of 0 shows that a task leaves the set once its result was yielded.
    seen.push_back(static_cast<int>(set.len()));
    co_return seen;
  }());
  ASSERT_TRUE(results);
  EXPECT_EQ(*results, (std::vector<int>{1, -1, 42, 0}));
}

TEST(AsyncTasks, DroppingTheSetCancelsItsTasks) {
  Executor executor(4);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  executor.block_on([](std::shared_ptr<std::atomic<int>> ticks) -> Async<void> {
    {
      // The inner scope destroys the set while its three endless tasks are still ticking.
      JoinSet<Unit> set;
      for (int i = 0; i < 3; ++i) {
        set.push([](std::shared_ptr<std::atomic<int>> ticks) -> Async<Unit> {
          for (;;) {
            ticks->fetch_add(1);
            co_await AsyncRuntime::delay(2ms);
          }
        }(ticks));
      }
      co_await AsyncRuntime::delay(30ms);
    }
    // Gives a tick that was under way on another worker time to end before the count is read.
    co_await AsyncRuntime::delay(10ms);
  }(ticks));
  const int after_drop = ticks->load();
  // The first pass of the three tasks gives only 3 ticks, so a higher count proves that a task
  // resumed after its delay.
  EXPECT_GT(after_drop, 3);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks->load(), after_drop);
  EXPECT_EQ(ticks.use_count(), 1);  // the cancelled futures are gone
}

TEST(AsyncTasks, ProducersOnEveryWorkerLoseNoWakeUpAndNoValue) {
  // Eight producers share a one-slot channel with a consumer; the tasks run and move between
  // four worker threads, so every hand-over of the slot races with a poll on another thread.
  constexpr int kProducers = 8;
  constexpr int kEach = 500;
  Executor executor(4);
  auto outcome = executor.block_on([]() -> Async<std::pair<long, int>> {
    auto [tx, rx] = korvalen_base::task::channel<int>(1);
    JoinSet<int> producers;
    for (int p = 0; p < kProducers; ++p) {
      // Each producer sends its own range of values: p = 2 sends 1000 to 1499, and all eight
      // together cover 0 to 3999 once.
      producers.push([](korvalen_base::task::Sender<int> tx, int p) -> Async<int> {
        int sent = 0;
        for (int i = 0; i < kEach; ++i) {
          // A result that tests true ends the producer before the value is counted.
          if (co_await tx.send(p * kEach + i)) break;
          ++sent;
        }
        co_return sent;
      }(tx, p));
    }
    { auto last = std::move(tx); }
    // The first sender has been destroyed above, so the channel closes when the last producer
    // drops its copy. If it were still held, recv would wait forever after the last value and the
    // loop below would not end.
    long sum = 0;
    while (auto value = co_await rx.recv()) sum += *value;
    int sent = 0;
    while (!producers.is_empty()) {
      // A producer that failed adds 0, which makes the count check below fail.
      sent += (co_await poll_fn([&](Context& cx) { return producers.poll_next(cx); })).value_or(0);
    }
    co_return std::pair<long, int>(sum, sent);
  }());
  ASSERT_TRUE(outcome);
  const long n = long{kProducers} * kEach;
  // The values 0 to n - 1 add up to 4000 * 3999 / 2 = 7998000, so losing a nonzero value changes
  // the sum.
  EXPECT_EQ(outcome->first, n * (n - 1) / 2);
  EXPECT_EQ(outcome->second, kProducers * kEach);
}

TEST(AsyncTasks, FiredTimerStaysReadyAndDelaysWait) {
  Executor executor(2);
  auto outcome = executor.block_on([]() -> Async<std::vector<bool>> {
    std::vector<bool> seen;
    auto start = AsyncRuntime::now();
    auto timer = AsyncRuntime::timer(20ms);
    co_await timer;
    // Only the lower bound is checked, since a busy machine may resume the task late.
    seen.push_back(start.elapsed() >= 20ms);
    // Polls the same timer after it has completed, which is allowed here: it must report ready
    // again and not wait anew.
    bool ready_again = co_await poll_fn([&](Context& cx) -> Poll<bool> { return timer.poll(cx).is_ready(); });
    seen.push_back(ready_again);
    // A deadline beyond the clock's range is far away, not in the past.
    auto far = AsyncRuntime::timer(korvalen_base::task::Duration::max());
    bool far_pending = co_await poll_fn([&](Context& cx) -> Poll<bool> { return far.poll(cx).is_pending(); });
    seen.push_back(far_pending);
    auto before = AsyncRuntime::now();
    co_await AsyncRuntime::delay(15ms);
    seen.push_back(before.elapsed() >= 15ms);
    co_return seen;
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (std::vector<bool>{true, true, true, true}));
}

TEST(AsyncTasks, ClocksAndRandomness) {
  const auto wall = AsyncRuntime::time_since_epoch();
  const auto reference = std::chrono::system_clock::now().time_since_epoch();
  // The two clocks are read one after the other, so they are compared with slack and not for
  // equality.
  EXPECT_LT(std::chrono::abs(reference - wall), 5s);
  const auto later = AsyncRuntime::now();
  EXPECT_GE(later.elapsed(), 0ns);
  EXPECT_LE(later, AsyncRuntime::now());
  EXPECT_NE(AsyncRuntime::random_u64(), AsyncRuntime::random_u64());
  std::vector<std::uint8_t> bytes(64, 0);
  AsyncRuntime::fill_random(bytes);
  // Single zero bytes are normal in random data; only 64 of them would mean that the buffer was
  // left as it was.
  EXPECT_NE(std::count(bytes.begin(), bytes.end(), 0), 64);
}

TEST(AsyncExecutor, SpawnBlockingAndShutdownDestroysWhatIsLeft) {
  auto kept = std::make_shared<int>(0);
  // Declared outside the executor's scope because the blocking job writes through a pointer to it.
  std::promise<std::thread::id> blocking_thread;
  std::optional<bool> forever;
  std::thread::id caller = std::this_thread::get_id();
  {
    Executor executor(2);
    executor.block_on([](std::shared_ptr<int> kept, std::promise<std::thread::id>* where) -> Async<void> {
      // Detached: waits forever on a timer, owning `kept`.
      AsyncRuntime::spawn([](std::shared_ptr<int>) -> Async<void> { co_await AsyncRuntime::delay(std::chrono::hours(1)); }(kept));
      AsyncRuntime::spawn_blocking([where] { where->set_value(std::this_thread::get_id()); });
      co_return;
    }(kept, &blocking_thread));
    // The two owners are this function and the detached task, so the finished block_on future must
    // have dropped its copy by now.
    EXPECT_EQ(kept.use_count(), 2);
    // The stop has to come from a second thread, as this one is held in block_on. The 20 ms give
    // that call time to start waiting.
    std::thread stopper([&executor] {
      std::this_thread::sleep_for(20ms);
      executor.shutdown();
    });
    // A block_on in progress at shutdown returns nullopt.
    forever = executor.block_on([]() -> Async<bool> {
      co_await AsyncRuntime::delay(std::chrono::hours(1));
      co_return true;
    }());
    // Joined inside the scope, because the thread uses the executor by reference.
    stopper.join();
  }
  // get() waits for the job to set the value, so a blocking job that was never run would hang the
  // test here.
  EXPECT_NE(blocking_thread.get_future().get(), caller);
  // Back to one owner: destroying the executor also destroyed the detached task, an hour before
  // its timer was due.
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_FALSE(forever.has_value());
}

TEST(AsyncExecutor, JoinSetPushFromAThreadOutsideTheExecutorRunsOnIt) {
  Executor executor(2);
  JoinSet<std::thread::id> set;
  // main is no worker: the task goes to the first executor still alive.
  set.push(korvalen_base::task::poll_fn(
      [](Context&) -> Poll<std::thread::id> { return std::this_thread::get_id(); }));
  EXPECT_EQ(set.len(), 1u);
  auto ran_on = executor.block_on(poll_fn([&set](Context& cx) { return set.poll_next(cx); }));
  // There are two layers: the outer optional is empty if the executor shut down, the inner one if
  // the task failed.
  ASSERT_TRUE(ran_on && *ran_on);
  EXPECT_NE(**ran_on, std::this_thread::get_id());
  EXPECT_TRUE(set.is_empty());
}

TEST(AsyncExecutor, WakesFromAnotherThreadWhileTheExecutorGoesAway) {
  // A thread outside the executor (as the interrupt thread) keeps waking a task while the
  // executor shuts down and is destroyed: every wake either reaches the task before its queue
  // goes, or finds the task finished.
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    std::mutex mutex;
    korvalen_base::task::Waker shared_waker;
    std::atomic<bool> stop{false};
    std::atomic<long> wakes{0};
    auto executor = std::make_unique<Executor>(2);
    executor->block_on([](std::mutex* mutex, korvalen_base::task::Waker* out) -> Async<void> {
      // block_on returns while this spawned task lives on. Each poll stores its current waker
      // under the mutex, for the outside thread to pick up.
      AsyncRuntime::spawn(poll_fn([mutex, out](Context& cx) -> Poll<Unit> {
        std::lock_guard lock(*mutex);
        *out = cx.waker();
        return Pending;  // woken over and over, never done
      }));
      co_return;
    }(&mutex, &shared_waker));
    std::thread waker_thread([&] {
      while (!stop.load(std::memory_order_acquire)) {
        // The waker is copied under the lock but woken after its release, so wake never runs while
        // holding the mutex that the task's poll needs. Before the first poll the copy is still a
        // default-constructed waker.
        korvalen_base::task::Waker copy;
        {
          std::lock_guard lock(mutex);
          copy = shared_waker;
        }
        copy.wake();
        wakes.fetch_add(1, std::memory_order_relaxed);
      }
    });
    while (wakes.load(std::memory_order_relaxed) < 100) std::this_thread::yield();
    // At least a hundred wakes have happened, so the executor goes away while the other thread is
    // in full swing.
    executor.reset();
    // Waiting for a hundred further wakes makes sure that the stored waker is also used after its
    // executor is gone.
    const long at_destruction = wakes.load();
    while (wakes.load(std::memory_order_relaxed) < at_destruction + 100) std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    waker_thread.join();
    // The stored waker is released after the executor's end, so this order of destruction is
    // exercised too.
    std::lock_guard lock(mutex);
    shared_waker = {};
  }
}
