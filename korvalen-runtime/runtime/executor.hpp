#pragma once
// The process's executor: a multi-threaded io_context with its worker threads, plus a small pool
// of threads for blocking work (file writes). `main` builds one, runs start-up and the run loop
// with block_on, and shuts it down at the end.
//
//   korvalen_runtime::runtime::Executor executor(4);
//   auto result = executor.block_on(start_router());   // nullopt if the task failed
//
// Runtime operations called from a thread that is not one of its workers use the first executor
// still alive in the process.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/task.hpp"

namespace korvalen_runtime::runtime {

namespace detail {
class ExecutorCore;
}

class Executor {
 public:
  static constexpr unsigned kBlockingThreads = 2;

  // `threads` worker threads; 0 means one per hardware thread.
  explicit Executor(unsigned threads);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs the future as a task on the workers and waits on the calling thread (which must not be
  // a worker) for its output: nullopt when the task failed or the executor was shut down.
  template <korvalen_base::task::Future F>
  std::optional<korvalen_base::task::OutputOf<F>> block_on(F future) {
    using T = korvalen_base::task::OutputOf<F>;
    struct Slot {
      std::mutex mutex;
      std::condition_variable done_cv;
      bool done = false;
      std::optional<T> value;
    };
    if (is_shut_down()) return std::nullopt;
    auto slot = std::make_shared<Slot>();
    auto t = std::make_shared<korvalen_base::task::FutureTask<F>>(scheduler(), std::move(future), [slot](std::optional<T> value) {
      std::lock_guard lock(slot->mutex);
      slot->value = std::move(value);
      slot->done = true;
      slot->done_cv.notify_all();
    });
    t->start();
    t.reset();
    std::unique_lock lock(slot->mutex);
    slot->done_cv.wait(lock, [&] { return slot->done; });
    return std::move(slot->value);
  }

  // Stops and joins the workers, lets queued blocking jobs finish, then cancels and destroys
  // every task still alive (a block_on in progress returns nullopt). Idempotent.
  void shutdown();
  bool is_shut_down() const noexcept;

  korvalen_base::task::Scheduler& scheduler() noexcept;

 private:
  std::unique_ptr<detail::ExecutorCore> core_;
};

}  // namespace korvalen_runtime::runtime
