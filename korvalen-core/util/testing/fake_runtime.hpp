/*
 * FakeWorld owns the task queue, the timers, the virtual clock, the random state and the recorded
 * metrics calls, while FakeRuntime is a stateless set of types and static functions that reach it
 * through FakeWorld::current(). A test therefore has to create a FakeWorld before it uses them.
 * Scheduled tasks wait in the queue until run_until_idle or advance runs them, and the clock moves
 * only inside advance.
 */
#pragma once
// A small single-threaded runtime with virtual time for the router core's own tests: tasks run
// on one queue, timers fire when the test moves the clock. Only the operations the router core
// uses are present; sockets bind to nothing real.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvalen-util/metrics/metric_type.hpp"
#include "korvalen-util/metrics/metrics_handle.hpp"
#include "korvalen-util/task/future.hpp"
#include "korvalen-util/task/net.hpp"
#include "korvalen-util/task/task.hpp"
#include "korvalen-util/task/time.hpp"

namespace korvalen_core::util::testing {

using korvalen_util::task::Duration;

// The newest world becomes the current one and destroying a world sets the pointer to null, so the
// lifetimes of two worlds must not overlap.
class FakeWorld final : public korvalen_util::task::Scheduler {
 public:
  struct TimerState {
    bool fired = false;
    korvalen_util::task::WakerSlot waker;
  };

  FakeWorld() : enter_(this) { current_ = this; }
  ~FakeWorld() override {
    // Queued tasks are released while current_ still points here, so destructors they trigger can
    // still reach the world.
    queue_.clear();
    current_ = nullptr;
  }

  static FakeWorld& current() { return *current_; }

  void schedule(std::shared_ptr<korvalen_util::task::TaskBase> task) override { queue_.push_back(std::move(task)); }

  // Runs queued tasks until none is left.
  void run_until_idle() {
    while (!queue_.empty()) {
      // The task leaves the queue before it runs, because running it may push tasks, itself
      // included, onto the same queue. A task that keeps rescheduling itself keeps this loop
      // going.
      auto task = std::move(queue_.front());
      queue_.pop_front();
      task->run();
    }
  }

  // Moves the clock forward by `d`, firing every timer that falls due on the way.
  void advance(Duration d) {
    const std::int64_t target = now_ns_ + d.count();
    // Tasks already queued run first, so timers they start count from the present time and can
    // fall due within this same advance.
    run_until_idle();
    // The earliest timer is looked up afresh each round because woken tasks may add new ones. With
    // advance(10s), a 3 s timer whose task then starts a 4 s timer stops the clock at 3 s, at 7 s
    // and finally at 10 s.
    while (!timers_.empty() && timers_.begin()->first <= target) {
      auto node = timers_.extract(timers_.begin());
      // A timer added with a negative duration has a due time in the past, and the maximum keeps
      // the clock from running backwards.
      now_ns_ = std::max(now_ns_, node.key());
      // The lock fails when the owner has dropped its timer, and the entry is then discarded
      // without waking anything.
      if (auto state = node.mapped().lock()) {
        // The flag is set before the wake so that the woken task finds the timer fired when it
        // polls again.
        state->fired = true;
        state->waker.take().wake();
      }
      run_until_idle();
    }
    now_ns_ = target;
    run_until_idle();
  }

  std::shared_ptr<TimerState> add_timer(Duration d) {
    auto state = std::make_shared<TimerState>();
    // The map keeps only a weak reference, so dropping the returned state cancels the timer. A
    // multimap lets several timers share one due time.
    timers_.emplace(now_ns_ + d.count(), state);
    return state;
  }

  std::int64_t now_ns() const noexcept { return now_ns_; }
  std::int64_t wall_start_ns = 1'700'000'000'000'000'000;

  struct MetricsCall {
    std::vector<korvalen_util::metrics::MetricType> metrics;
    std::optional<std::uint16_t> port;
  };
  std::vector<MetricsCall> metrics_calls;
  // The state of the xorshift generator in random_u64. It must not be zero, since zero would stay
  // zero, and the fixed start gives each new world the same sequence.
  std::uint64_t rng = 0x9e3779b97f4a7c15ULL;

 private:
  static inline FakeWorld* current_ = nullptr;
  korvalen_util::task::Scheduler::Enter enter_;
  std::deque<std::shared_ptr<korvalen_util::task::TaskBase>> queue_;
  std::multimap<std::int64_t, std::weak_ptr<TimerState>> timers_;
  std::int64_t now_ns_ = 0;
};

struct FakeRuntime {
  template <class T>
  using IoResult = std::optional<T>;

  class Timer {
   public:
    using Output = korvalen_util::task::Unit;
    explicit Timer(Duration d) : state_(FakeWorld::current().add_timer(d)) {}
    korvalen_util::task::Poll<Output> poll(korvalen_util::task::Context& cx) {
      // Only advance sets the flag, so even a zero-length timer is pending until advance is
      // called, for which advance(0) is enough.
      if (state_->fired) return Output{};
      state_->waker.register_waker(cx.waker());
      return korvalen_util::task::Pending;
    }

   private:
    std::shared_ptr<FakeWorld::TimerState> state_;
  };

  class Instant {
   public:
    explicit Instant(std::int64_t ns) : ns_(ns) {}
    Duration elapsed() const { return Duration(FakeWorld::current().now_ns() - ns_); }

   private:
    std::int64_t ns_;
  };

  // Listeners and sockets that claim a port and carry no traffic.
  class TcpListener {
   public:
    static korvalen_util::task::Ready<std::optional<TcpListener>> bind(korvalen_util::net::SocketAddr addr) {
      // Port 1 makes the bind fail, which lets a test exercise that path. Other ports succeed,
      // even when already claimed.
      if (addr.port() == 1) return korvalen_util::task::Ready<std::optional<TcpListener>>(std::nullopt);
      // Port 0 picks the next number from 40000 upwards. The counter is static and outlives a
      // FakeWorld, so a test should read local_address() instead of expecting a fixed port.
      if (addr.port() == 0) addr.set_port(static_cast<std::uint16_t>(40000 + next_port_++));
      return korvalen_util::task::Ready<std::optional<TcpListener>>(TcpListener(addr));
    }
    std::optional<korvalen_util::net::SocketAddr> local_address() const { return addr_; }

   private:
    explicit TcpListener(korvalen_util::net::SocketAddr addr) : addr_(addr) {}
    korvalen_util::net::SocketAddr addr_;
    static inline int next_port_ = 0;
  };
  class UdpSocket {
   public:
    static korvalen_util::task::Ready<std::optional<UdpSocket>> bind(korvalen_util::net::SocketAddr addr) {
      if (addr.port() == 1) return korvalen_util::task::Ready<std::optional<UdpSocket>>(std::nullopt);
      // UDP counts separately from 45000.
      if (addr.port() == 0) addr.set_port(static_cast<std::uint16_t>(45000 + next_port_++));
      return korvalen_util::task::Ready<std::optional<UdpSocket>>(UdpSocket(addr));
    }
    std::optional<korvalen_util::net::SocketAddr> local_address() const { return addr_; }

   private:
    explicit UdpSocket(korvalen_util::net::SocketAddr addr) : addr_(addr) {}
    korvalen_util::net::SocketAddr addr_;
    static inline int next_port_ = 0;
  };

  template <class T>
  using JoinSet = korvalen_util::task::JoinSet<T>;
  using MetricsHandle = korvalen_util::metrics::MetricsHandle;

  static Instant now() { return Instant(FakeWorld::current().now_ns()); }
  static Duration time_since_epoch() {
    return Duration(FakeWorld::current().wall_start_ns + FakeWorld::current().now_ns());
  }
  static Timer timer(Duration d) { return Timer(d); }
  static Timer delay(Duration d) { return Timer(d); }
  template <class F>
  static void spawn(F future) {
    korvalen_util::task::spawn_on(FakeWorld::current(), std::move(future));
  }
  static MetricsHandle register_metrics(std::vector<korvalen_util::metrics::MetricType> metrics,
                                        std::optional<std::uint16_t> port) {
    FakeWorld::current().metrics_calls.push_back({std::move(metrics), port});
    return MetricsHandle{};
  }
  static std::uint64_t random_u64() {
    auto& x = FakeWorld::current().rng;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  static void fill_random(std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>(random_u64());
  }
};

}  // namespace korvalen_core::util::testing

namespace korvalen_core::util::testing {

// Polls a future once from the test body, outside any task.
template <class F>
auto poll_once(F& future) {
  // The no-op waker never causes another poll, so after a pending result the test has to poll
  // again itself.
  korvalen_util::task::Context cx(korvalen_util::task::Waker::noop());
  return future.poll(cx);
}

}  // namespace korvalen_core::util::testing
