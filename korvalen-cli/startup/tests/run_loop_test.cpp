/*
 * Runs the start-up loop to its end against a fake router and a fake port mapper, then checks what
 * reached them. Shutdown requests and addresses are queued in channels before the loop starts, the
 * receiving ends are moved into the loop, and the router's side of the story comes back through a
 * RouterLog held by shared pointer, readable once the loop is over. The last test runs the wrapper
 * that also shuts the executor down, and checks that a spawned task is dropped before the router's
 * channel end closes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "korvalen-cli/startup/run_loop.hpp"
#include "korvalen-cli/startup/run_until_shut_down.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace {

using namespace std::chrono_literals;
using korvalen_cli::startup::run_loop;
using korvalen_cli::startup::run_until_shut_down;
using korvalen_base::log::CaptureLogs;
using korvalen_base::net::IpAddr;
using korvalen_runtime::runtime::AsyncRuntime;
using korvalen_runtime::runtime::Executor;
using korvalen_base::task::channel;
using korvalen_base::task::Context;
using korvalen_base::task::Pending;
using korvalen_base::task::Poll;
using korvalen_base::task::Receiver;
using korvalen_base::task::Sender;
using korvalen_base::task::Unit;

// Records what the loop did to it; completes at the poll after a second shutdown request, or
// when told to.
struct RouterLog {
  // Guards the counters and the waker, which a test thread may touch while the executor polls the
  // router. Tests read them without the lock once the run has returned.
  std::mutex mutex;
  int shutdowns = 0;
  std::vector<IpAddr> addresses;
  std::atomic<bool> complete{false};
  korvalen_base::task::WakerSlot waker;
};

class FakeRouter {
 public:
  using Output = Unit;
  explicit FakeRouter(std::shared_ptr<RouterLog> log) : log_(std::move(log)) {}
  Poll<Unit> poll(Context& cx) {
    // Checking the flag and registering the waker happen under one lock. Whoever sets `complete`
    // under the same mutex is therefore either seen here or finds a waker to wake.
    std::lock_guard lock(log_->mutex);
    if (log_->shutdowns >= 2 || log_->complete) return Unit{};
    log_->waker.register_waker(cx.waker());
    return Pending;
  }
  void shutdown() {
    // Counts the request but wakes nothing, so a second request ends the router when the loop next
    // polls it.
    std::lock_guard lock(log_->mutex);
    ++log_->shutdowns;
  }
  void add_external_address(IpAddr address) {
    std::lock_guard lock(log_->mutex);
    log_->addresses.push_back(address);
  }

 private:
  std::shared_ptr<RouterLog> log_;
};

class NeverDone {
 public:
  using Output = Unit;
  // Registers no waker, so whoever awaits this can move on only through something else, such as a
  // time limit.
  Poll<Unit> poll(Context&) { return Pending; }
};

// External addresses come from a channel; a stalled mapper never finishes its shutdown.
class FakePortMapper {
 public:
  FakePortMapper(Receiver<IpAddr> addresses, bool stalled) : addresses_(std::move(addresses)), stalled_(stalled) {}
  Poll<IpAddr> poll_address(Context& cx) {
    // An ended channel was replaced by an empty receiver below; from then on this source stays
    // pending instead of being polled past its end.
    if (!addresses_) return Pending;
    auto next = addresses_.poll_recv(cx);
    if (next.is_pending()) return Pending;
    if (!next->has_value()) {
      addresses_ = Receiver<IpAddr>{};
      return Pending;
    }
    // The first dereference opens the poll, the second the optional inside it, which was just
    // checked.
    return **next;
  }
  korvalen_base::task::BoxFuture<Unit> shutdown() {
    // Only the first call on a stalled mapper gets the future that does not end; later calls
    // complete at once.
    if (stalled_ && !asked_) {
      asked_ = true;
      return NeverDone{};
    }
    return korvalen_base::task::Ready<Unit>(Unit{});
  }

 private:
  Receiver<IpAddr> addresses_;
  bool stalled_;
  bool asked_ = false;
};

// The sending ends stay here while a run takes the receiving ones, so a source remains open until
// a test replaces its sender. One harness serves one run, because the receivers are moved out.
struct Harness {
  std::shared_ptr<RouterLog> log = std::make_shared<RouterLog>();
  std::pair<Sender<Unit>, Receiver<Unit>> interrupts = channel<Unit>(16);
  std::pair<Sender<Unit>, Receiver<Unit>> web_console = channel<Unit>(1);
  std::pair<Sender<IpAddr>, Receiver<IpAddr>> addresses = channel<IpAddr>(64);

  bool run(Executor& executor, bool stalled_mapper = false, std::chrono::milliseconds limit = 10s) {
    FakeRouter router(log);
    auto done = executor.block_on(run_loop<AsyncRuntime>(router, FakePortMapper(std::move(addresses.second), stalled_mapper),
                                                         std::move(interrupts.second), std::move(web_console.second), limit));
    return done.has_value();
  }
};

TEST(RunLoop, TwoShutdownRequestsEndTheRouter) {
  struct Case {
    const char* what;
    int interrupts;
    int web_console;
  };
  const Case cases[] = {{"two Ctrl-C", 2, 0}, {"web console then Ctrl-C", 1, 1}, {"three Ctrl-C", 3, 0}};
  Executor executor(2);
  for (const auto& c : cases) {
    Harness h;
    // A send that worked yields a value that tests false, hence ASSERT_FALSE.
    for (int i = 0; i < c.interrupts; ++i) ASSERT_FALSE(h.interrupts.first.try_send(Unit{}));
    for (int i = 0; i < c.web_console; ++i) ASSERT_FALSE(h.web_console.first.try_send(Unit{}));
    CaptureLogs logs;
    ASSERT_TRUE(h.run(executor)) << c.what;
    // The router ends at its poll after the second request; a request still queued may be
    // served first, which changes nothing.
    EXPECT_GE(h.log->shutdowns, 2) << c.what;
    // With two requests queued both bounds are 2, so the count is exact; with three, 2 or 3
    // passes.
    EXPECT_LE(h.log->shutdowns, c.interrupts + c.web_console) << c.what;
    EXPECT_EQ(logs.count("korvalen shut down"), 1u);
  }
}

TEST(RunLoop, AddressesReachTheRouterInOrderAndARouterThatEndsEndsTheLoop) {
  Executor executor(2);
  Harness h;
  // The repeated address must arrive twice: the loop passes on duplicates.
  const std::vector<IpAddr> sent{IpAddr::v4(1, 2, 3, 4), IpAddr::v4(5, 6, 7, 8), IpAddr::v4(5, 6, 7, 8)};
  for (const auto& a : sent) ASSERT_FALSE(h.addresses.first.try_send(a));
  h.addresses.first = Sender<IpAddr>{};  // the mapping task ended: that source goes silent
  auto log = h.log;
  std::thread finisher([log] {
    // Waits up to 200 times 5 ms, about a second, for the three addresses. If they do not come the
    // router is completed anyway, so the test fails on the comparison instead of hanging.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(log->mutex);
        if (log->addresses.size() == 3) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    // Leaves time for a surplus address or an unexpected shutdown call to show up before the
    // router completes.
    std::this_thread::sleep_for(50ms);
    korvalen_base::task::Waker waker;
    {
      std::lock_guard lock(log->mutex);
      log->complete = true;
      waker = log->waker.take();
    }
    // Woken after the lock is released, so a poll that starts at once on a worker does not run
    // into the mutex.
    waker.wake();
  });
  ASSERT_TRUE(h.run(executor));
  finisher.join();
  EXPECT_EQ(h.log->addresses, sent);
  EXPECT_EQ(h.log->shutdowns, 0);
}

TEST(RunLoop, EndedShutdownChannelsCountAsRequests) {
  Executor executor(2);
  for (bool web_console : {false, true}) {
    Harness h;
    if (web_console) {
      // Dropping the sender closes the channel without a message, so both counted requests come
      // from that closed channel alone; the other one stays open.
      h.web_console.first = Sender<Unit>{};
    } else {
      h.interrupts.first = Sender<Unit>{};
    }
    ASSERT_TRUE(h.run(executor));
    EXPECT_GE(h.log->shutdowns, 2);
  }
}

TEST(RunLoop, StalledPortMapperDelaysShutdownOnlyUpToTheLimit) {
  Executor executor(2);
  Harness h;
  ASSERT_FALSE(h.interrupts.first.try_send(Unit{}));
  ASSERT_FALSE(h.interrupts.first.try_send(Unit{}));
  CaptureLogs logs;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.run(executor, true, 300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the limit was waited out. The upper one lies below the 10 s
  // default, so a run that ignored the 300 ms passed in would fail.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(h.log->shutdowns, 2);
  EXPECT_EQ(logs.count("port mapper did not release its mappings in time, shutting down router"), 1u);
}

// A task the router started, reading a channel whose sending end the router holds (as the
// network database reads the router's transport service). It notes whether it ever saw the
// router go, and when it was dropped.
struct SubsystemLog {
  std::atomic<bool> saw_router_gone{false};
  std::atomic<bool> dropped{false};
};

class Subsystem {
 public:
  using Output = Unit;
  Subsystem(Receiver<Unit> from_router, std::shared_ptr<SubsystemLog> log)
      : from_router_(std::move(from_router)), log_(std::move(log)) {}
  Subsystem(Subsystem&&) noexcept = default;
  ~Subsystem() {
    // A moved-from subsystem has a null log, so moving the task into the scheduler does not count
    // as dropping it.
    if (log_) log_->dropped = true;
  }
  Poll<Unit> poll(Context& cx) {
    // Messages are discarded; the loop goes on until the channel is pending, which leaves the task
    // waiting for a wake, or has ended.
    for (;;) {
      auto next = from_router_.poll_recv(cx);
      if (next.is_pending()) return Pending;
      if (!next->has_value()) {
        log_->saw_router_gone = true;
        return Unit{};
      }
    }
  }

 private:
  Receiver<Unit> from_router_;
  std::shared_ptr<SubsystemLog> log_;
};

class RouterWithSubsystem {
 public:
  using Output = Unit;
  RouterWithSubsystem(std::shared_ptr<RouterLog> log, Sender<Unit> to_subsystem, std::shared_ptr<SubsystemLog> subsystem)
      : router_(std::move(log)),
        to_subsystem_(std::make_unique<Sender<Unit>>(std::move(to_subsystem))),
        subsystem_(std::move(subsystem)) {}
  RouterWithSubsystem(RouterWithSubsystem&&) noexcept = default;
  ~RouterWithSubsystem() {
    // A moved-from router has given its sender away and must neither close anything nor wait.
    if (!to_subsystem_) return;
    // Closed from a thread of its own, the channel wakes a subsystem that still runs on a free
    // worker at once, even when this destructor runs on a worker; wait to see whether it does.
    std::thread([sender = std::move(to_subsystem_)]() mutable { sender.reset(); }).join();
    // Waits at most 500 times 10 ms, 5 s. If the subsystem was dropped beforehand, as the test
    // expects, the loop does not wait at all.
    for (int i = 0; i < 500 && !subsystem_->saw_router_gone && !subsystem_->dropped; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  Poll<Unit> poll(Context& cx) { return router_.poll(cx); }
  void shutdown() { router_.shutdown(); }
  void add_external_address(IpAddr address) { router_.add_external_address(address); }

 private:
  FakeRouter router_;
  std::unique_ptr<Sender<Unit>> to_subsystem_;
  std::shared_ptr<SubsystemLog> subsystem_;
};

// The process ends with the executor: the router's tasks are dropped with it, never polled to
// their own ends by a router released while the workers still run.
TEST(RunUntilShutDown, TheRoutersTasksGoWithTheExecutorBeforeTheRouterIsReleased) {
  // With one request the router completes because its flag is set; with two it completes on the
  // count. Both ways out must release things in the same order.
  for (int interrupts : {1, 2}) {
    Executor executor(2);
    auto router_log = std::make_shared<RouterLog>();
    auto subsystem = std::make_shared<SubsystemLog>();
    auto [to_subsystem, from_router] = channel<Unit>(1);
    korvalen_base::task::spawn_on(executor.scheduler(), Subsystem(std::move(from_router), subsystem));
    // The senders live until the end of the pass, since a closed shutdown channel would count as a
    // further request.
    auto [interrupt_tx, interrupt_rx] = channel<Unit>(16);
    auto [web_console_tx, web_console_rx] = channel<Unit>(1);
    auto addresses = channel<IpAddr>(1);
    for (int i = 0; i < interrupts; ++i) ASSERT_FALSE(interrupt_tx.try_send(Unit{}));
    if (interrupts == 1) router_log->complete = true;  // a graceful shutdown that completes at once

    CaptureLogs logs;
    EXPECT_TRUE(run_until_shut_down<AsyncRuntime>(
        executor, RouterWithSubsystem(router_log, std::move(to_subsystem), subsystem),
        FakePortMapper(std::move(addresses.second), false), std::move(interrupt_rx), std::move(web_console_rx)));
    EXPECT_TRUE(executor.is_shut_down());
    EXPECT_TRUE(subsystem->dropped) << interrupts;
    // Dropped without having seen the channel close means that the executor let go of the task
    // while the router still held its sender.
    EXPECT_FALSE(subsystem->saw_router_gone) << interrupts;
    EXPECT_EQ(logs.count("korvalen shut down"), 1u);
  }
}

}  // namespace
