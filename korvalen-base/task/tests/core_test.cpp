// The task machinery on a single-threaded queue scheduler: channels, one-shot replies, the
// coroutine adapter and JoinSet wake-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-base/task/task.hpp"

using namespace korvalen_base::task;

namespace {

class QueueScheduler : public Scheduler {
 public:
  void schedule(std::shared_ptr<TaskBase> task) override { queue.push_back(std::move(task)); }
  // Runs queued tasks until none is left; returns how many polls ran.
  int run_until_idle() {
    Enter enter(this);
    int polls = 0;
    while (!queue.empty()) {
      auto task = std::move(queue.front());
      queue.pop_front();
      task->run();
      ++polls;
    }
    return polls;
  }
  std::deque<std::shared_ptr<TaskBase>> queue;
};

}  // namespace

TEST(Channel, TrySendHandsBackValueWhenFullOrClosed) {
  auto [tx, rx] = channel<std::string>(2);
  EXPECT_FALSE(tx.try_send("a"));
  EXPECT_FALSE(tx.try_send("b"));
  auto full = tx.try_send("c");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->is_full());
  EXPECT_EQ(full->value, "c");

  rx.close();
  auto closed = tx.try_send("d");
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->is_closed());
  EXPECT_EQ(closed->value, "d");
  // What was queued before closing is still delivered.
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().value(), "b");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Channel, ClosesWhenLastSenderGoesAndReceiverDrains) {
  auto [tx, rx] = channel<int>(4);
  {
    auto tx2 = tx;
    EXPECT_FALSE(tx2.try_send(1));
  }
  EXPECT_FALSE(tx.try_send(2));
  { auto gone = std::move(tx); }
  Context cx(Waker::noop());
  auto a = rx.poll_recv(cx);
  auto b = rx.poll_recv(cx);
  auto end = rx.poll_recv(cx);
  ASSERT_TRUE(a.is_ready() && b.is_ready() && end.is_ready());
  EXPECT_EQ(**a, 1);
  EXPECT_EQ(**b, 2);
  EXPECT_FALSE(end->has_value());
}

TEST(Channel, ReceiverTaskIsWokenBySendAndSenderTaskByFreedSlot) {
  QueueScheduler scheduler;
  auto [tx, rx] = channel<int>(1);
  std::vector<int> received;
  spawn_on(scheduler, [](Receiver<int> rx, std::vector<int>& out) -> Async<void> {
    while (auto value = co_await rx.recv()) out.push_back(*value);
  }(std::move(rx), received));
  scheduler.run_until_idle();
  EXPECT_TRUE(received.empty());

  // A producer task waiting for room.
  spawn_on(scheduler, [](Sender<int> tx) -> Async<void> {
    for (int i = 0; i < 5; ++i) {
      auto refused = co_await tx.send(i);
      if (refused) co_return;
    }
  }(tx));
  { auto drop = std::move(tx); }
  scheduler.run_until_idle();
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4}));
}

namespace {
struct CountingTarget : WakeTarget {
  int wakes = 0;
  void wake() noexcept override { ++wakes; }
};
}  // namespace

TEST(Channel, WaitingSendersAreRememberedOnceAndServedInArrivalOrder) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_FALSE(tx.try_send(0));
  auto first = std::make_shared<CountingTarget>();
  auto second = std::make_shared<CountingTarget>();
  const Waker first_waker(first), second_waker(second);
  Context first_cx(first_waker), second_cx(second_waker);
  auto a = tx.send(1);
  auto b = tx.send(2);
  // Every poll of a pending send must not add another entry: a task woken for other reasons
  // re-polls its send many times before room appears.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(a.poll(first_cx).is_pending());
  EXPECT_TRUE(b.poll(second_cx).is_pending());

  // One freed slot wakes one sender, the one that waited first, and is kept for it.
  EXPECT_EQ(rx.try_recv().value(), 0);
  EXPECT_EQ(first->wakes, 1);
  EXPECT_EQ(second->wakes, 0);
  auto late = tx.try_send(9);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->is_full());
  EXPECT_TRUE(a.poll(first_cx).is_ready());

  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(first->wakes, 1);
  EXPECT_EQ(second->wakes, 1);
  EXPECT_TRUE(b.poll(second_cx).is_ready());
  EXPECT_EQ(rx.try_recv().value(), 2);
  // Nobody waits any more: the next freed slot wakes nobody.
  EXPECT_FALSE(tx.try_send(9));
  EXPECT_EQ(rx.try_recv().value(), 9);
  EXPECT_EQ(first->wakes, 1);
  EXPECT_EQ(second->wakes, 1);
}

// Taking several values at once: the taker sees them in order and can stop early (the rest stay
// queued), their slots stay counted until it is done with them, then each freed slot goes to a
// waiting sender in arrival order; an empty channel registers the waker, a closed one ends.
TEST(Channel, ValuesTakenTogetherHoldTheirSlotsUntilTakenAndWakeWaitingSenders) {
  auto [tx, rx] = channel<int>(3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(tx.try_send(i));
  auto first = std::make_shared<CountingTarget>();
  auto second = std::make_shared<CountingTarget>();
  auto receiver = std::make_shared<CountingTarget>();
  const Waker first_waker(first), second_waker(second), receiver_waker(receiver);
  Context first_cx(first_waker), second_cx(second_waker), receiver_cx(receiver_waker);
  auto a = tx.send(3);
  auto b = tx.send(4);
  EXPECT_TRUE(a.poll(first_cx).is_pending());
  EXPECT_TRUE(b.poll(second_cx).is_pending());

  std::vector<int> seen;
  std::size_t queued_while_taking = 0;
  auto taken = rx.poll_recv_each(receiver_cx, 8, [&](int&& value) {
    seen.push_back(value);
    queued_while_taking = rx.len();
    return value < 1;  // stops after the second
  });
  ASSERT_TRUE(taken.is_ready());
  EXPECT_EQ(*taken, 2u);
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  EXPECT_EQ(queued_while_taking, 3u);
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_EQ(first->wakes, 1);
  EXPECT_EQ(second->wakes, 1);
  EXPECT_TRUE(a.poll(first_cx).is_ready());
  EXPECT_TRUE(b.poll(second_cx).is_ready());
  auto full = tx.try_send(9);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->is_full());

  // The rest, at most two at a time, in order.
  seen.clear();
  for (int calls = 0; calls < 3 && seen.size() < 3; ++calls) {
    taken = rx.poll_recv_each(receiver_cx, 2, [&](int&& value) {
      seen.push_back(value);
      return true;
    });
    ASSERT_TRUE(taken.is_ready());
    EXPECT_GE(*taken, 1u);
    EXPECT_LE(*taken, 2u);
  }
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(rx.len(), 0u);

  EXPECT_TRUE(rx.poll_recv_each(receiver_cx, 8, [](int&&) { return true; }).is_pending());
  EXPECT_EQ(receiver->wakes, 0);
  EXPECT_FALSE(tx.try_send(5));
  EXPECT_EQ(receiver->wakes, 1);
  { auto drop = std::move(tx); }
  taken = rx.poll_recv_each(receiver_cx, 8, [&](int&& value) {
    seen.push_back(value);
    return true;
  });
  EXPECT_EQ(*taken, 1u);
  taken = rx.poll_recv_each(receiver_cx, 8, [](int&&) { return true; });
  ASSERT_TRUE(taken.is_ready());
  EXPECT_EQ(*taken, 0u);
}

// A run of values goes in under one lock: as many as there is room for, in order, with the
// waiting receiver woken once; the rest stay with the caller, with the reason.
TEST(Channel, TrySendManyQueuesWhatFitsInOrderAndWakesTheReceiverOnce) {
  struct Case {
    std::size_t capacity;
    int queued_before;
    int offered;
    bool closed;
    std::size_t sent;
    std::optional<SendErrorKind> refused;
  };
  const std::vector<Case> cases = {
      {8, 0, 5, false, 5, std::nullopt},         // all fit
      {4, 1, 5, false, 3, SendErrorKind::Full},  // the front fits
      {2, 2, 3, false, 0, SendErrorKind::Full},  // no room
      {4, 0, 3, true, 0, SendErrorKind::Closed},
      {4, 0, 0, false, 0, std::nullopt},  // nothing offered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", queued " << c.queued_before << ", offered "
                                      << c.offered << (c.closed ? ", closed" : ""));
    auto [tx, rx] = channel<std::string>(c.capacity);
    auto receiver = std::make_shared<CountingTarget>();
    const Waker receiver_waker(receiver);
    Context receiver_cx(receiver_waker);
    EXPECT_TRUE(rx.poll_recv(receiver_cx).is_pending());
    for (int i = 0; i < c.queued_before; ++i) ASSERT_FALSE(tx.try_send("old" + std::to_string(i)));
    const int wakes_before = receiver->wakes;
    if (c.closed) rx.close();
    std::vector<std::string> values;
    for (int i = 0; i < c.offered; ++i) values.push_back("new" + std::to_string(i));
    std::optional<SendErrorKind> refused;
    SendErrorKind reason{};
    const std::size_t sent = tx.try_send_many(std::span(values), &reason);
    if (sent < values.size()) refused = reason;
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(receiver->wakes - wakes_before, c.queued_before == 0 && sent > 0 ? 1 : 0);
    for (std::size_t i = sent; i < values.size(); ++i) EXPECT_EQ(values[i], "new" + std::to_string(i));
    std::vector<std::string> expected;
    for (int i = 0; i < c.queued_before; ++i) expected.push_back("old" + std::to_string(i));
    for (std::size_t i = 0; i < sent; ++i) expected.push_back("new" + std::to_string(i));
    std::vector<std::string> got;
    while (auto value = rx.try_recv()) got.push_back(std::move(value).value());
    EXPECT_EQ(got, expected);
  }
}

TEST(Channel, DroppedSendFuturePassesItsSlotOnAndLeavesTheQueue) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_FALSE(tx.try_send(0));
  std::vector<std::shared_ptr<CountingTarget>> targets;
  std::vector<Waker> wakers;
  for (int i = 0; i < 3; ++i) {
    targets.push_back(std::make_shared<CountingTarget>());
    wakers.emplace_back(targets.back());
  }
  auto granted = std::make_optional(tx.send(1));
  auto never_granted = std::make_optional(tx.send(2));
  auto last = tx.send(3);
  Context c0(wakers[0]), c1(wakers[1]), c2(wakers[2]);
  EXPECT_TRUE(granted->poll(c0).is_pending());
  EXPECT_TRUE(never_granted->poll(c1).is_pending());
  // A future moved while it waits keeps its place.
  auto moved = std::move(*never_granted);
  never_granted.reset();
  EXPECT_TRUE(last.poll(c2).is_pending());
  never_granted.emplace(std::move(moved));
  EXPECT_TRUE(never_granted->poll(c1).is_pending());

  EXPECT_EQ(rx.try_recv().value(), 0);
  EXPECT_EQ(targets[0]->wakes, 1);
  // A waiting sender that gives up leaves the queue without waking anybody.
  never_granted.reset();
  EXPECT_EQ(targets[1]->wakes + targets[2]->wakes, 0);
  // The woken sender gives up: its slot goes to the next one still waiting, no wake-up is lost.
  granted.reset();
  EXPECT_EQ(targets[1]->wakes, 0);
  EXPECT_EQ(targets[2]->wakes, 1);
  EXPECT_TRUE(last.poll(c2).is_ready());
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
}

TEST(Channel, ThousandsOfWaitingSendersDrainInArrivalOrderWithLinearPolls) {
  constexpr int kSenders = 5000;
  constexpr std::size_t kCapacity = 16;
  QueueScheduler scheduler;
  auto [tx, rx] = channel<int>(kCapacity);
  for (int i = 0; i < kSenders; ++i) {
    spawn_on(scheduler, [](Sender<int> tx, int i) -> Async<void> { co_await tx.send(i); }(tx, i));
  }
  { auto drop = std::move(tx); }
  int polls = scheduler.run_until_idle();
  EXPECT_EQ(rx.len(), kCapacity);
  std::vector<int> received;
  spawn_on(scheduler, [](Receiver<int> rx, std::vector<int>& out) -> Async<void> {
    while (auto value = co_await rx.recv()) out.push_back(*value);
  }(std::move(rx), received));
  polls += scheduler.run_until_idle();
  std::vector<int> expected(kSenders);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(received, expected);
  // Each sender is polled once to queue up and once when its slot is granted, the receiver
  // about once per freed slot it wakes a sender for: linear, never a poll of every waiter.
  EXPECT_LE(polls, 4 * kSenders);
}

TEST(Channel, DroppingTheReceiverDropsQueuedValuesAndEndsWaitingSenders) {
  auto [tx, rx] = channel<OneshotSender<int>>(2);
  auto [reply_tx, reply_rx] = oneshot<int>();
  EXPECT_FALSE(tx.try_send(std::move(reply_tx)));
  auto [other_tx, other_rx] = oneshot<int>();
  EXPECT_FALSE(tx.try_send(std::move(other_tx)));

  auto sender = std::make_shared<CountingTarget>();
  const Waker sender_waker(sender);
  Context sender_cx(sender_waker);
  auto [late_tx, late_rx] = oneshot<int>();
  auto waiting = tx.send(std::move(late_tx));
  EXPECT_TRUE(waiting.poll(sender_cx).is_pending());

  { auto gone = std::move(rx); }
  // The requests queued in the channel are gone with the receiver, so whoever waits for their
  // replies learns that none will come instead of waiting forever.
  Context cx(Waker::noop());
  auto reply = reply_rx.poll(cx);
  ASSERT_TRUE(reply.is_ready());
  EXPECT_FALSE(reply->has_value());
  EXPECT_TRUE(other_rx.is_terminated());
  // The sender waiting for room is woken and gets its value back.
  EXPECT_EQ(sender->wakes, 1);
  auto refused = waiting.poll(sender_cx);
  ASSERT_TRUE(refused.is_ready());
  EXPECT_TRUE(refused->has_value());
  EXPECT_FALSE(late_rx.is_terminated());
  auto closed = tx.try_send(OneshotSender<int>{});
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->is_closed());
}

TEST(Async, FailureOfAnAwaitedFutureIsCaughtInsideTheBodyOnAnyPoll) {
  // The awaited future throws on its first poll, or only when polled again after a wake-up.
  struct Throwing {
    using Output = int;
    int polls_before_throw;
    int polls = 0;
    Poll<int> poll(Context&) {
      if (polls++ == polls_before_throw) throw std::runtime_error("awaited failed");
      return Pending;
    }
  };
  for (int polls_before_throw : {0, 1, 3}) {
    auto body = [](int n) -> Async<std::string> {
      try {
        co_await Throwing{n};
      } catch (const std::runtime_error& e) {
        co_return std::string("caught ") + e.what();
      }
      co_return std::string("not thrown");
    }(polls_before_throw);
    Context cx(Waker::noop());
    std::optional<std::string> result;
    for (int i = 0; i < 10 && !result; ++i) {
      auto poll = body.poll(cx);
      if (poll.is_ready()) result = poll.take();
    }
    EXPECT_EQ(result, std::optional<std::string>("caught awaited failed")) << polls_before_throw;
  }
}

TEST(Oneshot, DroppedSenderReadsAsClosedAndValueArrives) {
  Context cx(Waker::noop());
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(rx.poll(cx).is_pending());
    EXPECT_FALSE(tx.send(7));
    auto poll = rx.poll(cx);
    ASSERT_TRUE(poll.is_ready());
    EXPECT_EQ(**poll, 7);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    auto poll = rx.poll(cx);
    ASSERT_TRUE(poll.is_ready());
    EXPECT_FALSE(poll->has_value());
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(3), std::optional<int>(3));
  }
}

TEST(JoinSet, EmptySetIsPendingAndPushWakesThePoller) {
  QueueScheduler scheduler;
  Scheduler::Enter enter(&scheduler);
  JoinSet<int> set;
  auto [tx, rx] = oneshot<int>();
  std::vector<int> results;
  // The owner task polls the set until it has seen two results.
  spawn_on(scheduler, poll_fn([&set, &results](Context& cx) -> Poll<Unit> {
    while (true) {
      auto next = set.poll_next(cx);
      if (next.is_pending()) return Pending;
      results.push_back(next->value_or(-1));
      if (results.size() == 2) return Unit{};
    }
  }));
  scheduler.run_until_idle();
  EXPECT_TRUE(results.empty());

  set.push_on(scheduler, Ready<int>(5));
  set.push_on(scheduler, [](OneshotReceiver<int> rx) -> Async<int> {
    auto v = co_await std::move(rx);
    co_return v.value_or(0) * 2;
  }(std::move(rx)));
  EXPECT_EQ(set.len(), 2u);
  scheduler.run_until_idle();
  EXPECT_EQ(results, (std::vector<int>{5}));
  EXPECT_FALSE(tx.send(21));
  scheduler.run_until_idle();
  EXPECT_EQ(results, (std::vector<int>{5, 42}));
  EXPECT_TRUE(set.is_empty());
}

TEST(JoinSet, FailedTaskYieldsAbsentAndDropCancels) {
  QueueScheduler scheduler;
  Scheduler::Enter enter(&scheduler);
  bool resumed_after_cancel = false;
  auto [tx, rx] = oneshot<int>();
  {
    JoinSet<int> set;
    set.push_on(scheduler, []() -> Async<int> {
      throw std::runtime_error("boom");
      co_return 1;
    }());
    set.push_on(scheduler, Ready<int>(3));
    scheduler.run_until_idle();
    Context cx(Waker::noop());
    auto first = set.poll_next(cx);
    auto second = set.poll_next(cx);
    ASSERT_TRUE(first.is_ready() && second.is_ready());
    EXPECT_FALSE(first->has_value());
    EXPECT_EQ(second->value_or(0), 3);

    set.push_on(scheduler, [](OneshotReceiver<int> rx, bool& flag) -> Async<int> {
      co_await std::move(rx);
      flag = true;
      co_return 0;
    }(std::move(rx), resumed_after_cancel));
    scheduler.run_until_idle();
  }
  scheduler.run_until_idle();
  EXPECT_TRUE(tx.is_closed());  // the cancelled task's future (and its receiver) is gone
  EXPECT_FALSE(resumed_after_cancel);
}

TEST(Task, WakeWhileQueuedSchedulesOnce) {
  QueueScheduler scheduler;
  int polls = 0;
  Waker saved;
  spawn_on(scheduler, poll_fn([&](Context& cx) -> Poll<Unit> {
    ++polls;
    saved = cx.waker();
    if (polls == 3) return Unit{};
    return Pending;
  }));
  scheduler.run_until_idle();
  saved.wake();
  saved.wake();
  EXPECT_EQ(scheduler.queue.size(), 1u);
  scheduler.run_until_idle();
  saved.wake();
  scheduler.run_until_idle();
  EXPECT_EQ(polls, 3);
  saved.wake();  // done: no effect
  EXPECT_TRUE(scheduler.queue.empty());
}

namespace {

// Runs every task it is handed at once, on the handing thread, which is outside the scheduler
// (no thread enters it); after the first run it calls `after_first_run` once.
class InlineScheduler : public Scheduler {
 public:
  void schedule(std::shared_ptr<TaskBase> task) override {
    TaskBase::run(std::move(task));
    if (after_first_run) std::exchange(after_first_run, nullptr)();
  }
  std::function<void()> after_first_run;
};

}  // namespace

TEST(Task, AWakeFromOutsideWhileAnotherIsStillHandingOverLetsTheTaskSettle) {
  // The first hand-over from outside is still under way when the run it queued is over and a
  // second thread wakes the task again: both hand-overs are counted, so once the task is done
  // nothing is left pending and a shutdown that waits for it can go on.
  InlineScheduler scheduler;
  Waker saved;
  bool finish = false;
  int polls = 0;
  auto task = std::make_shared<FutureTask<PollFn<std::function<Poll<Unit>(Context&)>>>>(
      scheduler, poll_fn(std::function<Poll<Unit>(Context&)>([&](Context& cx) -> Poll<Unit> {
        ++polls;
        saved = cx.waker();
        if (finish) return Unit{};
        return Pending;
      })),
      nullptr);
  scheduler.after_first_run = [&] { saved.wake(); };
  task->start();
  EXPECT_EQ(polls, 2);
  finish = true;
  saved.wake();
  EXPECT_EQ(polls, 3);
  EXPECT_TRUE(task->is_done());
  EXPECT_TRUE(task->is_settled());
}

namespace {

// A scheduler for two threads: tasks handed to it wait in a locked queue.
class SharedQueueScheduler : public Scheduler {
 public:
  void schedule(std::shared_ptr<TaskBase> task) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  std::shared_ptr<TaskBase> pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return nullptr;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    return task;
  }

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<TaskBase>> queue_;
};

// Lets two threads start a step at (nearly) the same instant, many times over.
class SpinBarrier {
 public:
  void arrive_and_wait(int parties) {
    const int generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == parties) {
      arrived_.store(0, std::memory_order_relaxed);
      generation_.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
    while (generation_.load(std::memory_order_acquire) == generation) {
    }
  }

 private:
  std::atomic<int> arrived_{0};
  std::atomic<int> generation_{0};
};

}  // namespace

TEST(Task, CancelRacingWithTheRunOfAQueuedTaskIsNeverMissed) {
  // A worker runs a queued task while another thread cancels it, both at the same instant.
  // Whichever comes first, once both are over the future must be gone or about to go without
  // another poll: a cancel that goes unseen leaves a task that is polled again later, or lives
  // on idle until something wakes it.
#if defined(KORVALEN_INSTRUMENTED)
  constexpr int kRounds = 100'000;
#else
  constexpr int kRounds = 1'000'000;
#endif
  SharedQueueScheduler scheduler;
  SpinBarrier barrier;
  std::shared_ptr<TaskBase> current;
  std::atomic<bool> cancel_returned{false};
  std::atomic<int> polls_after_cancel{0};
  std::atomic<int> alive{0};
  struct Guard {
    std::atomic<int>* alive;
    explicit Guard(std::atomic<int>* a) : alive(a) { alive->fetch_add(1); }
    Guard(Guard&& other) noexcept : alive(std::exchange(other.alive, nullptr)) {}
    ~Guard() {
      if (alive) alive->fetch_sub(1);
    }
  };
  int missed = 0;
  std::thread canceller([&] {
    for (int round = 0; round < kRounds; ++round) {
      barrier.arrive_and_wait(2);
      current->cancel();
      barrier.arrive_and_wait(2);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    current = std::make_shared<FutureTask<PollFn<std::function<Poll<Unit>(Context&)>>>>(
        scheduler,
        poll_fn(std::function<Poll<Unit>(Context&)>([&, guard = std::make_shared<Guard>(&alive)](Context&) -> Poll<Unit> {
          if (cancel_returned.load(std::memory_order_acquire)) polls_after_cancel.fetch_add(1);
          return Pending;
        })),
        nullptr);
    current->start();
    auto queued = scheduler.pop();
    barrier.arrive_and_wait(2);
    TaskBase::run(std::move(queued));
    barrier.arrive_and_wait(2);
    cancel_returned.store(true, std::memory_order_release);
    while (auto next = scheduler.pop()) TaskBase::run(std::move(next));
    if (!current->is_done()) ++missed;
    cancel_returned.store(false, std::memory_order_release);
    current.reset();
  }
  canceller.join();
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(polls_after_cancel.load(), 0);
  EXPECT_EQ(alive.load(), 0);
}

namespace {

// Runs `body` on a thread of its own; a body that deadlocks fails the test (after a long wait)
// instead of hanging the suite.
void expect_no_deadlock(const std::string& name, std::function<void()> body) {
  auto done = std::async(std::launch::async, std::move(body));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << name << ": deadlocked";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  done.get();
}

// Drops its owner's last handle on something behind the same lock when the future goes.
struct OnDrop {
  std::function<void()> action;
  explicit OnDrop(std::function<void()> a) : action(std::move(a)) {}
  OnDrop(OnDrop&& other) noexcept : action(std::exchange(other.action, nullptr)) {}
  ~OnDrop() {
    if (action) action();
  }
};

}  // namespace

TEST(WakerSlot, ReplacedWakerOfAnIdleTaskIsReleasedOutsideTheLock) {
  // An idle task whose only reference is the waker it left in a channel (one-shot, task set),
  // and whose future holds a handle of the same channel. Another poll replaces that waker: the
  // task and its future go, and the handle takes the channel's lock as it is dropped.
  struct Case {
    std::string name;
    // Spawns the idle task; returns a poll that replaces its waker.
    std::function<std::function<void(Context&)>(QueueScheduler&)> setup;
  };
  const std::vector<Case> cases = {
      {"channel receiver",
       [](QueueScheduler& scheduler) -> std::function<void(Context&)> {
         auto [tx, rx] = channel<int>(4);
         auto receiver = std::make_shared<Receiver<int>>(std::move(rx));
         spawn_on(scheduler, poll_fn([tx = std::move(tx), receiver = receiver.get()](Context& cx) -> Poll<Unit> {
                    (void)receiver->poll_recv(cx);
                    return Pending;
                  }));
         return [receiver](Context& cx) { (void)receiver->poll_recv(cx); };
       }},
      {"one-shot receiver",
       [](QueueScheduler& scheduler) -> std::function<void(Context&)> {
         auto [tx, rx] = oneshot<int>();
         auto receiver = std::make_shared<OneshotReceiver<int>>(std::move(rx));
         spawn_on(scheduler, poll_fn([tx = std::move(tx), receiver = receiver.get()](Context& cx) -> Poll<Unit> {
                    (void)receiver->poll(cx);
                    return Pending;
                  }));
         return [receiver](Context& cx) { (void)receiver->poll(cx); };
       }},
      {"task set",
       [](QueueScheduler& scheduler) -> std::function<void(Context&)> {
         auto set = std::make_shared<JoinSet<int>>();
         spawn_on(scheduler, poll_fn([probe = OnDrop([set = set.get()] { (void)set->len(); }),
                                      set = set.get()](Context& cx) -> Poll<Unit> {
                    (void)set->poll_next(cx);
                    return Pending;
                  }));
         return [set](Context& cx) { (void)set->poll_next(cx); };
       }},
  };
  for (const auto& c : cases) {
    expect_no_deadlock(c.name, [&c] {
      QueueScheduler scheduler;
      auto poll_again = c.setup(scheduler);
      EXPECT_EQ(scheduler.run_until_idle(), 1) << c.name;
      auto other = std::make_shared<CountingTarget>();
      const Waker other_waker(other);
      Context cx(other_waker);
      poll_again(cx);
    });
  }
}

TEST(JoinSetDeathTest, PushOutsideEveryRuntimeEndsWithAClearMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        JoinSet<int> set;
        set.push(Ready<int>(1));
      },
      "JoinSet::push called outside every runtime");
}
