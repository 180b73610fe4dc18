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

#include "korvalen-util/task/future.hpp"

namespace korvalen_util::task {

class TaskBase;

// Where tasks run. schedule() must be safe to call from any thread.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void schedule(std::shared_ptr<TaskBase> task) = 0;
  // Told of every task as it starts, before its first schedule(). A runtime that must destroy
  // the tasks still alive when it shuts down keeps track of them here; by default nothing is kept.
  virtual void track(const std::shared_ptr<TaskBase>&) {}

  // The scheduler of the calling thread (set by the runtime's worker threads), or null.
  static Scheduler* current() noexcept;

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

class TaskBase : public WakeTarget, public std::enable_shared_from_this<TaskBase> {
 public:
  explicit TaskBase(Scheduler& scheduler) noexcept : scheduler_(&scheduler) {}

  void wake() noexcept override;
  // Runs one poll; called by the scheduler for a task it was handed.
  void run();
  // Stops the task at its current suspension point: it is not polled again, its future is
  // dropped on the next run and its owner sees an absent result.
  void cancel() noexcept;
  bool is_done() const noexcept { return state_.load(std::memory_order_acquire) == kDone; }

  // Puts a new task in the scheduled state and hands it to its scheduler.
  void start();

 protected:
  // Polls the future once; true when it completed (and its result was delivered).
  virtual bool poll_future(Context& cx) = 0;
  // Drops the future and reports an absent result (failure or cancellation).
  virtual void fail() noexcept = 0;

 private:
  static constexpr int kIdle = 0, kScheduled = 1, kRunning = 2, kNotified = 3, kDone = 4;
  std::atomic<int> state_{kIdle};
  std::atomic<bool> cancelled_{false};
  Scheduler* scheduler_;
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

  // Spawns the future on the calling thread's scheduler.
  template <Future F>
    requires std::same_as<OutputOf<F>, T>
  void push(F future) {
    Scheduler* scheduler = Scheduler::current();
    push_on(*scheduler, std::move(future));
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
      to_wake.wake();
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
    to_wake.wake();
  }

  std::size_t len() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->count;
  }
  bool is_empty() const { return len() == 0; }

  // Ready with the result of one finished task (nullopt for a failed one), else pending.
  Poll<std::optional<T>> poll_next(Context& cx) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->finished.empty()) {
      auto result = std::move(shared_->finished.front());
      shared_->finished.pop_front();
      --shared_->count;
      return Poll<std::optional<T>>(std::move(result));
    }
    shared_->waker.register_waker(cx.waker());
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

}  // namespace korvalen_util::task
