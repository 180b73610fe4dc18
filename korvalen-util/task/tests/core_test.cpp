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

// First-in, first-out scheduler driven by hand, so a test decides when tasks run and can rely on
// their order. Tasks woken during run_until_idle() join the back of the queue and run in the same
// call.
class QueueScheduler : public Scheduler {
 public:
  void schedule(std::shared_ptr<TaskBase> task) override { queue.push_back(std::move(task)); }
  // Runs queued tasks until none is left; returns how many polls ran.
  int run_until_idle() {
    Enter enter(this);
    int polls = 0;
    while (!queue.empty()) {
      // Taken out of the queue before run(), which may append this same task or others to it.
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

// An accepted value gives an empty result; a refusal carries the value back together with the
// reason. With capacity 2, "a" and "b" fit and "c" is refused.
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
  // Closed is reported only once the queued values have been drained.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Channel, ClosesWhenLastSenderGoesAndReceiverDrains) {
  auto [tx, rx] = channel<int>(4);
  {
    auto tx2 = tx;
    EXPECT_FALSE(tx2.try_send(1));
  }
  // Dropping the copy tx2 has not closed the channel, because tx is still a live sender.
  EXPECT_FALSE(tx.try_send(2));
  { auto gone = std::move(tx); }
  Context cx(Waker::noop());
  auto a = rx.poll_recv(cx);
  auto b = rx.poll_recv(cx);
  // Both values are drained and no sender is left, so this poll is ready with an absent value
  // rather than pending.
  auto end = rx.poll_recv(cx);
  ASSERT_TRUE(a.is_ready() && b.is_ready() && end.is_ready());
  EXPECT_EQ(**a, 1);
  EXPECT_EQ(**b, 2);
  EXPECT_FALSE(end->has_value());
}

// Capacity 1 makes the two tasks take turns: five values have to pass through a single slot, so
// each side depends on being woken by the other.
TEST(Channel, ReceiverTaskIsWokenBySendAndSenderTaskByFreedSlot) {
  QueueScheduler scheduler;
  auto [tx, rx] = channel<int>(1);
  std::vector<int> received;
  // The coroutine gets what it needs as parameters, which are kept in its frame. Captures would
  // live in the temporary lambda, which is destroyed at the end of this statement, before the
  // first poll.
  spawn_on(scheduler, [](Receiver<int> rx, std::vector<int>& out) -> Async<void> {
    while (auto value = co_await rx.recv()) out.push_back(*value);
  }(std::move(rx), received));
  // Parks the receiver on the empty channel, so that the later send has a waiting task to wake.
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
  // The local sender is gone, so the producer's copy is the last one; when the producer ends, the
  // channel closes and the receiver's loop can finish.
  scheduler.run_until_idle();
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4}));
}

namespace {
// Counts wakes without any scheduler, so a test can check exactly how often a waiting side was
// notified.
struct CountingTarget : WakeTarget {
  int wakes = 0;
  void wake() noexcept override { ++wakes; }
};
}  // namespace

TEST(Channel, SenderPollingAgainWhileFullIsRememberedOnce) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_FALSE(tx.try_send(0));
  auto first = std::make_shared<CountingTarget>();
  auto second = std::make_shared<CountingTarget>();
  const Waker first_waker(first), second_waker(second);
  // The values stay in these optionals while the sends are pending, which lets the same send be
  // polled repeatedly.
  std::optional<int> a = 1, b = 2;
  // Every poll of a pending send must not add another entry: a task woken for other reasons
  // re-polls its send many times before room appears.
  for (int i = 0; i < 1000; ++i) {
    Context cx(first_waker);
    EXPECT_TRUE(tx.poll_send(cx, a).is_pending());
  }
  Context cx2(second_waker);
  EXPECT_TRUE(tx.poll_send(cx2, b).is_pending());

  EXPECT_EQ(rx.try_recv().value(), 0);
  // One freed slot wakes both waiting senders, and the first only once despite its 1000 polls.
  EXPECT_EQ(first->wakes, 1);
  EXPECT_EQ(second->wakes, 1);
  // The list was emptied by that wake-up: the next freed slot wakes nobody.
  EXPECT_FALSE(tx.try_send(9));
  EXPECT_EQ(rx.try_recv().value(), 9);
  EXPECT_EQ(first->wakes, 1);
}

// The queued values are reply senders, so their destruction can be observed from the receiving
// ends.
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
  std::optional<OneshotSender<int>> waiting(std::move(late_tx));
  EXPECT_TRUE(tx.poll_send(sender_cx, waiting).is_pending());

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
  // Polling again after the close is ready at once, and the engaged optional holds the value
  // handed back.
  auto refused = tx.poll_send(sender_cx, waiting);
  ASSERT_TRUE(refused.is_ready());
  EXPECT_TRUE(refused->has_value());
  // The returned sender is still alive inside refused, so its receiver has not been cut off.
  EXPECT_FALSE(late_rx.is_terminated());
  auto closed = tx.try_send(OneshotSender<int>{});
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->is_closed());
}

TEST(Async, FailureOfAnAwaitedFutureIsCaughtInsideTheBodyOnAnyPoll) {
  // The awaited future throws on its first poll, or only when polled again after a wake-up.
  struct Throwing {
    using Output = int;
    // Number of polls that return pending before the throw: 0 throws on the first poll, 1 on the
    // second and 3 on the fourth.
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
    // The bound ends the loop even if the body does not complete; the longest case needs the
    // awaited future polled four times.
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
    // An empty result means the value was accepted. With the receiver gone, send() returns the
    // value instead, as the last block checks with 3.
    EXPECT_FALSE(tx.send(7));
    auto poll = rx.poll(cx);
    ASSERT_TRUE(poll.is_ready());
    EXPECT_EQ(**poll, 7);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    // A sender dropped without sending makes the receiver ready with an absent value, so it does
    // not wait forever.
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
      // Results are drained until the set is pending, because poll_next() registers the waker only
      // on that path. Returning earlier without a result left to take would leave nothing to wake
      // this task.
      auto next = set.poll_next(cx);
      if (next.is_pending()) return Pending;
      results.push_back(next->value_or(-1));
      if (results.size() == 2) return Unit{};
    }
  }));
  // Parks the owner on the empty set, leaving its waker in the set's slot for the first push to
  // take.
  scheduler.run_until_idle();
  EXPECT_TRUE(results.empty());

  // The push starts the new task before waking the owner, so the queue holds the task first and
  // the owner second. By the time the owner polls, 5 is already there.
  set.push_on(scheduler, Ready<int>(5));
  set.push_on(scheduler, [](OneshotReceiver<int> rx) -> Async<int> {
    auto v = co_await std::move(rx);
    co_return v.value_or(0) * 2;
  }(std::move(rx)));
  // len() counts tasks whose result has not been collected by poll_next(), whether or not they
  // have finished.
  EXPECT_EQ(set.len(), 2u);
  scheduler.run_until_idle();
  EXPECT_EQ(results, (std::vector<int>{5}));
  // Resumes the second task, which delivers 21 * 2 = 42 and thereby wakes the owner again.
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
      // Not reached, but co_return is what makes this lambda a coroutine. Without it the exception
      // would leave the call itself instead of being thrown when the task is polled.
      co_return 1;
    }());
    set.push_on(scheduler, Ready<int>(3));
    scheduler.run_until_idle();
    Context cx(Waker::noop());
    // Results come in completion order, and the queue ran the throwing task first, so the absent
    // value precedes the 3.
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
    // Brings the task to its co_await, so that dropping the set cancels a suspended task rather
    // than one still waiting for its first poll.
    scheduler.run_until_idle();
  }
  // The set's destructor only flagged the task and queued it. This run sees the flag and drops the
  // future; the absent result goes nowhere, since the set's shared state no longer exists.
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
    // Copied because the context only points to a waker that is local to run(). The copy also
    // keeps the task alive while it is idle and in no queue.
    saved = cx.waker();
    if (polls == 3) return Unit{};
    return Pending;
  }));
  scheduler.run_until_idle();
  saved.wake();
  saved.wake();
  // The first wake moved the task from idle to scheduled; the second found it already scheduled
  // and did nothing.
  EXPECT_EQ(scheduler.queue.size(), 1u);
  scheduler.run_until_idle();
  saved.wake();
  scheduler.run_until_idle();
  // One poll came from the start, one from the double wake and one from the third wake, which
  // completed the task.
  EXPECT_EQ(polls, 3);
  saved.wake();  // done: no effect
  EXPECT_TRUE(scheduler.queue.empty());
}
