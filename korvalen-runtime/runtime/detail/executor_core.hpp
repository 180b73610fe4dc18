#pragma once
// Internal to the runtime: the Asio side of the executor. Only the runtime's .cpp files include
// this header, so Asio stays out of everything core code sees.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "korvalen-base/task/task.hpp"

namespace korvalen_runtime::runtime::detail {

// Runs a woken task by queueing its next poll on the io_context; remembers every started task
// so that shutdown can destroy the ones still alive. A wake from one of the executor's own
// workers is queued as a continuation of the running handler (it stays on that thread and wakes
// no other); a wake from elsewhere is posted. Once closed, wakes are refused.
class AsioScheduler final : public korvalen_base::task::Scheduler {
 public:
  explicit AsioScheduler(boost::asio::io_context& io) noexcept : io_(io) {}
  void schedule(std::shared_ptr<korvalen_base::task::TaskBase> task) override;
  void track(const std::shared_ptr<korvalen_base::task::TaskBase>& task) override;
  // Hands over (and forgets) every task tracked so far.
  std::vector<std::weak_ptr<korvalen_base::task::TaskBase>> take_tracked();
  void close() noexcept { closed_.store(true, std::memory_order_release); }

 private:
  boost::asio::io_context& io_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::vector<std::weak_ptr<korvalen_base::task::TaskBase>> tracked_;
  std::size_t prune_at_ = 64;
};

class ExecutorCore {
 public:
  ExecutorCore(unsigned worker_threads, unsigned blocking_threads);
  ~ExecutorCore();
  ExecutorCore(const ExecutorCore&) = delete;
  ExecutorCore& operator=(const ExecutorCore&) = delete;

  boost::asio::io_context& io() noexcept { return io_; }
  korvalen_base::task::Scheduler& scheduler() noexcept { return scheduler_; }
  void spawn_blocking(std::function<void()> job);
  // Stops the workers, waits for queued blocking jobs, then cancels and drops every task left.
  // Must not be called from a worker thread.
  void shutdown();
  bool is_shut_down() const noexcept { return shut_down_.load(std::memory_order_acquire); }

  // The executor of the calling worker thread, else the process's executor (the first one alive).
  static ExecutorCore& current();

 private:
  void destroy_remaining_tasks();

  boost::asio::io_context io_;
  AsioScheduler scheduler_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::mutex shutdown_mutex_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace korvalen_runtime::runtime::detail
