#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "korvalen-cli/startup/run_loop.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace {

using namespace std::chrono_literals;
using korvalen_cli::startup::run_loop;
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
    std::lock_guard lock(log_->mutex);
    if (log_->shutdowns >= 2 || log_->complete) return Unit{};
    log_->waker.register_waker(cx.waker());
    return Pending;
  }
  void shutdown() {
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
  Poll<Unit> poll(Context&) { return Pending; }
};

// External addresses come from a channel; a stalled mapper never finishes its shutdown.
class FakePortMapper {
 public:
  FakePortMapper(Receiver<IpAddr> addresses, bool stalled) : addresses_(std::move(addresses)), stalled_(stalled) {}
  Poll<IpAddr> poll_address(Context& cx) {
    if (!addresses_) return Pending;
    auto next = addresses_.poll_recv(cx);
    if (next.is_pending()) return Pending;
    if (!next->has_value()) {
      addresses_ = Receiver<IpAddr>{};
      return Pending;
    }
    return **next;
  }
  korvalen_base::task::BoxFuture<Unit> shutdown() {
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

struct Harness {
  std::shared_ptr<RouterLog> log = std::make_shared<RouterLog>();
  std::pair<Sender<Unit>, Receiver<Unit>> interrupts = channel<Unit>(16);
  std::pair<Sender<Unit>, Receiver<Unit>> web_console = channel<Unit>(1);
  std::pair<Sender<IpAddr>, Receiver<IpAddr>> addresses = channel<IpAddr>(64);

  bool run(Executor& executor, bool stalled_mapper = false, std::chrono::milliseconds limit = 10s) {
    auto done = executor.block_on(run_loop<AsyncRuntime>(FakeRouter(log), FakePortMapper(std::move(addresses.second), stalled_mapper),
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
    for (int i = 0; i < c.interrupts; ++i) ASSERT_FALSE(h.interrupts.first.try_send(Unit{}));
    for (int i = 0; i < c.web_console; ++i) ASSERT_FALSE(h.web_console.first.try_send(Unit{}));
    CaptureLogs logs;
    ASSERT_TRUE(h.run(executor)) << c.what;
    // The router ends at its poll after the second request; a request still queued may be
    // served first, which changes nothing.
    EXPECT_GE(h.log->shutdowns, 2) << c.what;
    EXPECT_LE(h.log->shutdowns, c.interrupts + c.web_console) << c.what;
    EXPECT_EQ(logs.count("korvalen shut down"), 1u);
  }
}

TEST(RunLoop, AddressesReachTheRouterInOrderAndARouterThatEndsEndsTheLoop) {
  Executor executor(2);
  Harness h;
  const std::vector<IpAddr> sent{IpAddr::v4(1, 2, 3, 4), IpAddr::v4(5, 6, 7, 8), IpAddr::v4(5, 6, 7, 8)};
  for (const auto& a : sent) ASSERT_FALSE(h.addresses.first.try_send(a));
  h.addresses.first = Sender<IpAddr>{};  // the mapping task ended: that source goes silent
  auto log = h.log;
  std::thread finisher([log] {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(log->mutex);
        if (log->addresses.size() == 3) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);
    korvalen_base::task::Waker waker;
    {
      std::lock_guard lock(log->mutex);
      log->complete = true;
      waker = log->waker.take();
    }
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
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(h.log->shutdowns, 2);
  EXPECT_EQ(logs.count("port mapper did not release its mappings in time, shutting down router"), 1u);
}

}  // namespace
