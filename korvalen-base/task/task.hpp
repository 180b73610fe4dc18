#pragma once
// Tasks: a future owned by the executor, polled whenever its waker fires.
//
// A woken task is scheduled once: waking it while it is queued does nothing, waking it while it
// runs makes it run once more afterwards. It never runs on two threads at once, but may run on a
// different worker thread at every poll. A task that throws ends alone: the failure is logged and
// reported to its JoinSet owner (if any) as an absent result; the executor and other tasks go on.
//
// Both runtimes (the Asio-backed production runtime and the simulated one used by tests) share
// this machinery and only differ in their Scheduler.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "korvalen-base/task/future.hpp"

namespace korvalen_base::task {

class TaskBase;

// Where tasks run. schedule() must be safe to call from any thread.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Queues the task's next run; `task` is the queue's reference, handed back to TaskBase::run.
  virtual void schedule(std::shared_ptr<TaskBase> task) = 0;
  // Told of every task as it starts, before its first schedule(). A runtime that must destroy
  // the tasks still alive when it shuts down keeps track of them here; by default nothing is kept.
  virtual void track(const std::shared_ptr<TaskBase>&) {}

  // The scheduler of the calling thread (set by the runtime's worker threads), or null.
  static Scheduler* current() noexcept;
  // The scheduler for calls from threads that entered none: the first executor still alive
  // offers its own. Null when there is none.
  static Scheduler* fallback() noexcept;
  // Makes `scheduler` the fallback unless one is set already.
  static void offer_fallback(Scheduler* scheduler) noexcept;
  // Removes `scheduler` as the fallback if it is the one set.
  static void withdraw_fallback(Scheduler* scheduler) noexcept;
  // current(), else fallback(); ends the process with a clear message when there is neither.
  static Scheduler& current_or_fallback(const char* caller) noexcept;

  // Makes `scheduler` the current one of this thread for the guard's lifetime.
  class Enter {
   public:
    explicit Enter(Scheduler* scheduler) noexcept;
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Scheduler* previous_;
  };
};

// The scheduling state of one task, kept in one atomic word so that every transition (wake,
// run, cancel, finish) is a single read-modify-write on it and no two of them can miss each other.
class TaskBase : public WakeTarget {
 public:
  explicit TaskBase(Scheduler& scheduler) noexcept : scheduler_(&scheduler) {}

  void wake() noexcept override;
  void wake_owned(std::shared_ptr<WakeTarget>&& self) noexcept override;
  // Runs one poll of a task the scheduler was handed; `self` is the queue's reference, which goes
  // back to the scheduler when the task must run again.
  static void run(std::shared_ptr<TaskBase> self);
  void run() { run(shared_task()); }
  // Stops the task at its current suspension point: once cancel() has returned the future is
  // never polled again; it is dropped on the task's next run (at once when idle, right after the
  // poll in progress otherwise) and its owner sees an absent result.
  void cancel() noexcept;
  bool is_done() const noexcept { return (state_.load(std::memory_order_acquire) & kPhaseMask) == kDone; }
  // Done, and no thread outside the scheduler is still handing it over: the scheduler's queue
  // may go away.
  bool is_settled() const noexcept {
    const unsigned state = state_.load(std::memory_order_acquire);
    return (state & kPhaseMask) == kDone && state < kHandOver;
  }

  // Puts a new task in the scheduled state and hands it to its scheduler.
  void start();

 protected:
  // Polls the future once; true when it completed (and its result was delivered).
  virtual bool poll_future(Context& cx) = 0;
  // Drops the future and reports an absent result (failure or cancellation).
  virtual void fail() noexcept = 0;

 private:
  static constexpr unsigned kIdle = 0, kScheduled = 1, kRunning = 2, kNotified = 3, kDone = 4;
  static constexpr unsigned kPhaseMask = 7;
  static constexpr unsigned kCancelled = 8;
  // Each thread outside the scheduler that is between making the task scheduled and having
  // queued it adds one unit; the scheduler's shutdown waits for them.
  static constexpr unsigned kHandOver = 16;

  std::shared_ptr<TaskBase> shared_task() { return std::static_pointer_cast<TaskBase>(shared_from_this()); }
  // Moves an idle task to scheduled or a running one to notified; true when the caller must
  // queue it. `outside` adds a hand-over unit to the scheduled state.
  bool mark_woken(bool outside, unsigned extra) noexcept;
  // Queues a task this thread has just made scheduled.
  void hand_over(std::shared_ptr<TaskBase>&& self, bool outside) noexcept;
  bool outside_scheduler() const noexcept { return Scheduler::current() != scheduler_; }

  std::atomic<unsigned> state_{kIdle};
  Scheduler* scheduler_;
  // A task whose poll woke itself (woken_by_own_poll_) is queued again still running, with no
  // read-modify-write; wakes and cancels that come meanwhile leave their mark in state_, which
  // its next run reads.
};

// The task for one future; `deliver` receives the output, or nullopt on failure/cancellation.
template <Future F>
class FutureTask final : public TaskBase {
 public:
  using Output = OutputOf<F>;
  using Deliver = std::function<void(std::optional<Output>)>;

  FutureTask(Scheduler& scheduler, F future, Deliver deliver)
      : TaskBase(scheduler), future_(std::move(future)), deliver_(std::move(deliver)) {}

 protected:
  bool poll_future(Context& cx) override {
    auto poll = future_->poll(cx);
    if (poll.is_pending()) return false;
    auto value = poll.take();
    future_.reset();
    if (deliver_) std::exchange(deliver_, nullptr)(std::optional<Output>(std::move(value)));
    return true;
  }
  void fail() noexcept override {
    future_.reset();
    if (deliver_) std::exchange(deliver_, nullptr)(std::nullopt);
  }

 private:
  std::optional<F> future_;
  Deliver deliver_;
};

// Starts a detached task on the given scheduler.
template <Future F>
void spawn_on(Scheduler& scheduler, F future) {
  auto task = std::make_shared<FutureTask<F>>(scheduler, std::move(future), nullptr);
  task->start();
}

// A set of tasks with outputs of one type. Finished results come out in completion order; a
// failed or cancelled task yields one absent value. An empty set is pending (callers check
// is_empty). Only the task that polled last is remembered and woken. Dropping the set cancels
// every task still in it.
template <class T>
class JoinSet {
 public:
  JoinSet() : shared_(std::make_shared<Shared>()) {}
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&& other) noexcept {
    if (this != &other) {
      cancel_all();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { cancel_all(); }

  // Spawns the future on the calling thread's scheduler; from a thread outside every runtime, on
  // the first executor still alive.
  template <Future F>
    requires std::same_as<OutputOf<F>, T>
  void push(F future) {
    push_on(Scheduler::current_or_fallback("JoinSet::push"), std::move(future));
  }

  template <Future F>
    requires std::same_as<OutputOf<F>, T>
  void push_on(Scheduler& scheduler, F future) {
    std::weak_ptr<Shared> weak = shared_;
    auto task = std::make_shared<FutureTask<F>>(scheduler, std::move(future), [weak](std::optional<T> result) {
      auto shared = weak.lock();
      if (!shared) return;
      Waker to_wake;
      {
        std::lock_guard lock(shared->mutex);
        shared->finished.push_back(std::move(result));
        to_wake = shared->waker.take();
      }
      std::move(to_wake).wake();
    });
    Waker to_wake;
    {
      std::lock_guard lock(shared_->mutex);
      ++shared_->count;
      prune_locked();
      shared_->tasks.push_back(task);
      to_wake = shared_->waker.take();
    }
    task->start();
    std::move(to_wake).wake();
  }

  std::size_t len() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->count;
  }
  bool is_empty() const { return len() == 0; }

  // Ready with the result of one finished task (nullopt for a failed one), else pending.
  Poll<std::optional<T>> poll_next(Context& cx) {
    Waker replaced;  // released after the lock
    std::lock_guard lock(shared_->mutex);
    if (!shared_->finished.empty()) {
      auto result = std::move(shared_->finished.front());
      shared_->finished.pop_front();
      --shared_->count;
      return Poll<std::optional<T>>(std::move(result));
    }
    replaced = shared_->waker.replace(cx.waker());
    return Pending;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<std::optional<T>> finished;
    std::size_t count = 0;
    WakerSlot waker;
    std::vector<std::weak_ptr<TaskBase>> tasks;
  };

  void prune_locked() {
    auto& tasks = shared_->tasks;
    if (tasks.size() < 32 || tasks.size() < 2 * shared_->count) return;
    std::erase_if(tasks, [](const std::weak_ptr<TaskBase>& t) {
      auto task = t.lock();
      return !task || task->is_done();
    });
  }

  void cancel_all() noexcept {
    if (!shared_) return;
    std::vector<std::weak_ptr<TaskBase>> tasks;
    {
      std::lock_guard lock(shared_->mutex);
      tasks.swap(shared_->tasks);
    }
    for (auto& weak : tasks) {
      if (auto task = weak.lock()) task->cancel();
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace korvalen_base::task
