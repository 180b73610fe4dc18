// Clocks, timers, delays and task sets on virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/oneshot.hpp"

using namespace std::chrono_literals;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Duration;
using korvalen_base::task::poll_fn;
using korvalen_base::task::Waker;

namespace {

// Whole nanoseconds of virtual time let the tests compare instants for equality, with no
// tolerance.
std::int64_t now_ns() { return SimRuntime::now().since_start().count(); }

}  // namespace

TEST(VirtualTime, DelayAndTimerCompleteAtTheExactInstantAndAFiredTimerStaysReady) {
  Simulation sim(1);
  // Moves the clock off zero first, so the instants below count from the simulation's start and
  // not from block_on: 3s + 1500ms = 4'500'000'000 ns.
  sim.run_for(3s);
  auto instants = sim.block_on([]() -> Async<std::vector<std::int64_t>> {
    std::vector<std::int64_t> at;
    co_await SimRuntime::delay(1500ms);
    at.push_back(now_ns());
    auto timer = SimRuntime::timer(1ns);
    co_await timer;
    at.push_back(now_ns());
    Context cx(Waker::noop());
    // The deadline has already passed, so a waker that does nothing is enough. Two polls in a row
    // must both be ready for the flag, the third value in the vector, to be 1.
    at.push_back(timer.poll(cx).is_ready() && timer.poll(cx).is_ready() ? 1 : 0);
    // A zero delay is ready without the clock moving.
    co_await SimRuntime::delay(0s);
    at.push_back(now_ns());
    co_return at;
  }());
  ASSERT_TRUE(instants);
  EXPECT_EQ(*instants, (std::vector<std::int64_t>{4'500'000'000, 4'500'000'001, 1, 4'500'000'001}));
}

TEST(VirtualTime, ClocksFollowTheVirtualTime) {
  Simulation sim(1);
  sim.set_wall_clock_start(1'700'000'000s);
  // Taken before the run, so that start.elapsed() measures the monotonic clock on its own. Setting
  // the wall clock must not shift it: after 90s one reads 90s and the other 1'700'000'090s.
  const auto start = SimRuntime::now();
  sim.run_for(90s);  // nothing is scheduled: the clock still moves exactly
  EXPECT_EQ(sim.elapsed(), 90s);
  EXPECT_EQ(start.elapsed(), 90s);
  EXPECT_EQ(SimRuntime::time_since_epoch(), 1'700'000'090s);
  EXPECT_EQ((SimRuntime::now() + 5s).elapsed(), 0s) << "an instant in the future has elapsed nothing";

  // A duration too large for the clock gives the 30-year deadline.
  auto far = SimRuntime::timer(Duration::max());
  // 30 years of 365 days: 30 * 365 * 86'400 = 946'080'000 seconds, counted from the current
  // instant and not from the start of the simulation.
  EXPECT_EQ(far.deadline() - SimRuntime::now(), std::chrono::seconds(946'080'000));
}

TEST(VirtualTime, DroppedAndReplacedTimersLeaveNoEventsBehind) {
  Simulation sim(1);
  Context cx(Waker::noop());
  auto timer = SimRuntime::timer(900s);
  for (int i = 0; i < 10'000; ++i) {
    // The pending poll is what schedules an event. Without it the loop would replace timers that
    // had never been armed and prove nothing.
    EXPECT_TRUE(timer.poll(cx).is_pending());
    // Move assignment cancels the old timer's event before taking over the new timer, which has
    // nothing scheduled yet.
    timer = SimRuntime::timer(900s);
  }
  EXPECT_LE(sim.pending_events(), 1u);
  { auto dropped = std::move(timer); }
  // Destroying the moved-to timer must also leave the queue empty, whatever it still held.
  EXPECT_EQ(sim.pending_events(), 0u);
  // Nothing keeps the clock busy: going idle does not jump 900 seconds.
  sim.run_until_idle();
  EXPECT_EQ(sim.elapsed(), 0s);
}

TEST(VirtualTime, AnHourOfManyPeriodicTimersRunsThrough) {
  Simulation sim(7);
  constexpr int kTasks = 200;
  // Sized once up front, because each task keeps a reference to its element and a reallocation
  // would leave those references dangling.
  std::vector<std::int64_t> ticks(kTasks, 0);
  for (int i = 0; i < kTasks; ++i) {
    const auto period = std::chrono::milliseconds(1000 + 10 * (i % 10));
    // The counter and period are coroutine parameters, not captures: the lambda object is a
    // temporary that is gone before the task resumes, while parameters live in the coroutine's
    // frame.
    sim.spawn([](std::int64_t& count, Duration period) -> Async<void> {
      auto timer = SimRuntime::timer(period);
      for (;;) {
        co_await timer;
        ++count;
        // The next period counts from the instant of the wake-up, which is exactly the old
        // deadline, so tick n falls at n * period without drift.
        timer = SimRuntime::timer(period);
      }
    }(ticks[i], period));
  }
  // The tasks loop forever, so the run has to be bounded by time.
  sim.run_for(1h);
  EXPECT_EQ(sim.elapsed(), 1h);
  for (int i = 0; i < kTasks; ++i) {
    const std::int64_t period_ms = 1000 + 10 * (i % 10);
    // A tick on the final instant counts: a 1000 ms period gives 3600, the last at exactly one
    // hour. A 1090 ms period gives 3302, since 3'600'000 / 1090 is cut down.
    EXPECT_EQ(ticks[i], 3'600'000 / period_ms) << "task " << i;
  }
}

TEST(JoinSetOnVirtualTime, ResultsComeInCompletionOrderAndFailuresAsAbsentValues) {
  Simulation sim(1);
  struct Finished {
    std::optional<int> value;
    std::int64_t at;
    bool operator==(const Finished&) const = default;
  };
  auto finished = sim.block_on([]() -> Async<std::vector<Finished>> {
    SimRuntime::JoinSet<int> set;
    auto after = [](Duration d, int value, bool fail) -> Async<int> {
      co_await SimRuntime::delay(d);
      // The exception ends only this task. It reaches the set's owner as an absent value and does
      // not escape from poll_next.
      if (fail) throw std::runtime_error("task gave up");
      co_return value;
    };
    // Pushed out of completion order on purpose, with two tasks tied at 20ms. The tied ones are
    // expected in the order they were pushed, the failed one first.
    set.push(after(30ms, 3, false));
    set.push(after(10ms, 1, false));
    set.push(after(20ms, 2, true));
    set.push(after(20ms, 4, false));
    EXPECT_EQ(set.len(), 4u);
    std::vector<Finished> out;
    // Each task yields one result, failed ones included, so the set drains after four rounds.
    while (!set.is_empty()) {
      auto next = co_await poll_fn([&](Context& cx) { return set.poll_next(cx); });
      out.push_back(Finished{next, now_ns()});
    }
    co_return out;
  }());
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, (std::vector<Finished>{{1, 10'000'000},
                                              {std::nullopt, 20'000'000},
                                              {4, 20'000'000},
                                              {3, 30'000'000}}));
}

TEST(JoinSetOnVirtualTime, DroppingTheSetStopsItsTasksAndChildrenStayOnTheirHost) {
  Simulation sim(1);
  auto& host = sim.add_host(IpAddr::v4(10, 0, 0, 1));
  int late_effects = 0;
  std::optional<bool> child_bound;
  auto done = host.block_on([](int& late_effects, std::optional<bool>& child_bound) -> Async<void> {
    {
      // The enclosing braces end the set's life at 1s, four seconds before the first child would
      // increment its counter.
      SimRuntime::JoinSet<int> set;
      set.push([](int& effects) -> Async<int> {
        co_await SimRuntime::delay(5s);
        ++effects;
        co_return 0;
      }(late_effects));
      set.push([](std::optional<bool>& bound) -> Async<int> {
        // Runs on the pushing task's host, so the host's address can be bound.
        auto listener = co_await SimRuntime::TcpListener::bind(SocketAddr(IpAddr::v4(10, 0, 0, 1), 0));
        bound = listener.has_value();
        co_return 1;
      }(child_bound));
      // Gives both children time to start, so the bind happens and the first child is already
      // sleeping when the set is destroyed.
      co_await SimRuntime::delay(1s);
    }
    // Runs on to 11s, well past the 5s mark, so a child that had survived the set would show up in
    // late_effects.
    co_await SimRuntime::delay(10s);
  }(late_effects, child_bound));
  EXPECT_TRUE(done);
  // An optional tells a child that never ran (absent) from one whose bind failed (false).
  EXPECT_EQ(child_bound, true);
  EXPECT_EQ(late_effects, 0);
  EXPECT_EQ(sim.elapsed(), 11s);

  // The same bind from a task on no host fails.
  auto root_bind = sim.block_on([]() -> Async<bool> {
    auto listener = co_await SimRuntime::TcpListener::bind(SocketAddr(IpAddr::v4(10, 0, 0, 1), 0));
    co_return listener.has_value();
  }());
  // Equal to false only if block_on finished and the bind itself failed; an absent result would
  // not match.
  EXPECT_EQ(root_bind, false);
}

TEST(Simulation, BlockOnGivesUpWhenNothingCanHappenOrTheLimitPasses) {
  Simulation sim(1);
  // The sender stays in scope but never sends, so the receiver waits with no event left that could
  // wake it.
  auto [tx, rx] = korvalen_base::task::oneshot<int>();
  auto stuck = sim.block_on(std::move(rx));
  EXPECT_FALSE(stuck) << "nothing will ever send";
  auto slow = sim.block_on(SimRuntime::delay(1h), 10min);
  EXPECT_FALSE(slow);
  // Exactly the limit of the second call: the stuck call before it took no virtual time, and the
  // abandoned delay did not run on to its full hour.
  EXPECT_EQ(sim.elapsed(), 10min);
  auto random = sim.block_on(poll_fn([](Context&) -> korvalen_base::task::Poll<std::uint64_t> {
    return SimRuntime::random_u64();
  }));
  Simulation again(1);
  auto same = again.block_on(poll_fn([](Context&) -> korvalen_base::task::Poll<std::uint64_t> {
    return SimRuntime::random_u64();
  }));
  // The first simulation draws its number after two abandoned runs, the second at once. Equal
  // values show that waiting and giving up use no random numbers.
  EXPECT_EQ(random, same);
}
