// The task machinery on a single-threaded queue scheduler: channels, one-shot replies, the
// coroutine adapter and JoinSet wake-ups.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>

#include "korvalen-util/task/async.hpp"
#include "korvalen-util/task/channel.hpp"
#include "korvalen-util/task/oneshot.hpp"
#include "korvalen-util/task/task.hpp"

using namespace korvalen_util::task;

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
