#include "korvalen-runtime/runtime/detail/executor_core.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

namespace korvalen_runtime::runtime::detail {

namespace {
thread_local ExecutorCore* worker_core = nullptr;
std::atomic<ExecutorCore*> process_core{nullptr};

constexpr int kMaxShutdownRounds = 16;

// Free memory the allocator may keep at the top of a heap before it gives it back to the system.
// The default (128 KiB) hands back and faults in again, page by page, the buffers of every burst
// of large messages (a window of 60 KiB messages spent more time in page faults than in the
// cipher); 16 MiB covers a session's bursts and bounds what each heap keeps beyond its use.
constexpr int kHeapTrimThreshold = 16 * 1024 * 1024;
// Setting the trim threshold fixes the size from which allocations get pages of their own, which
// the allocator would otherwise raise as it sees large blocks freed: 1 MiB keeps every buffer
// the router reuses (frames, batches, socket buffers) in the heap.
constexpr int kOwnPagesThreshold = 1024 * 1024;

void tune_allocator_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
    mallopt(M_MMAP_THRESHOLD, kOwnPagesThreshold);
  });
}
}  // namespace

void AsioScheduler::schedule(std::shared_ptr<korvalen_base::task::TaskBase> task) {
  // The handler owns the queue's reference and passes it on to the task's next run.
  // Once closed nothing runs the io_context again: the reference is dropped here.
  if (closed_.load(std::memory_order_acquire)) return;
  auto handler = [task = std::move(task)]() mutable { korvalen_base::task::TaskBase::run(std::move(task)); };
  // On a thread running this io_context, a deferred handler goes to that thread's own queue
  // (no lock, no other thread woken); from any other thread Asio queues it as a post.
  boost::asio::defer(io_, std::move(handler));
}

void AsioScheduler::track(const std::shared_ptr<korvalen_base::task::TaskBase>& task) {
  std::lock_guard lock(mutex_);
  if (tracked_.size() >= prune_at_) {
    std::erase_if(tracked_, [](const std::weak_ptr<korvalen_base::task::TaskBase>& weak) {
      auto t = weak.lock();
      return !t || t->is_done();
    });
    prune_at_ = std::max<std::size_t>(64, 2 * tracked_.size());
  }
  tracked_.push_back(task);
}

std::vector<std::weak_ptr<korvalen_base::task::TaskBase>> AsioScheduler::take_tracked() {
  std::lock_guard lock(mutex_);
  prune_at_ = 64;
  return std::exchange(tracked_, {});
}

ExecutorCore::ExecutorCore(unsigned worker_threads, unsigned blocking_threads)
    : io_(static_cast<int>(worker_threads)), scheduler_(io_), work_(boost::asio::make_work_guard(io_)),
      blocking_(blocking_threads) {
  tune_allocator_once();
  ExecutorCore* none = nullptr;
  if (process_core.compare_exchange_strong(none, this)) korvalen_base::task::Scheduler::offer_fallback(&scheduler_);
  workers_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] {
      worker_core = this;
      korvalen_base::task::Scheduler::Enter enter(&scheduler_);
      io_.run();
      worker_core = nullptr;
    });
  }
}

ExecutorCore::~ExecutorCore() {
  shutdown();
  korvalen_base::task::Scheduler::withdraw_fallback(&scheduler_);
  ExecutorCore* self = this;
  process_core.compare_exchange_strong(self, nullptr);
}

void ExecutorCore::spawn_blocking(std::function<void()> job) {
  if (is_shut_down()) return;
  boost::asio::post(blocking_, std::move(job));
}

void ExecutorCore::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  if (shut_down_.exchange(true, std::memory_order_acq_rel)) return;
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  blocking_.join();
  destroy_remaining_tasks();
}

void ExecutorCore::destroy_remaining_tasks() {
  // Every task still alive is cancelled and its cancellation run here, which drops its future
  // (and with it the sockets and timers it owns). Dropping a future may start or wake others,
  // hence the rounds. A task stays in the list until it is settled: a thread outside the
  // executor that is waking it right now (the interrupt thread) is still queueing it, and the
  // io_context must outlive that.
  ExecutorCore* previous = std::exchange(worker_core, this);
  {
    korvalen_base::task::Scheduler::Enter enter(&scheduler_);
    std::vector<std::weak_ptr<korvalen_base::task::TaskBase>> live;
    int spawning_rounds = 0;
    for (;;) {
      auto fresh = scheduler_.take_tracked();
      const bool spawned = !fresh.empty();
      if (spawned && ++spawning_rounds > kMaxShutdownRounds) break;
      live.insert(live.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
      for (auto& weak : live) {
        if (auto t = weak.lock()) t->cancel();
      }
      io_.restart();
      const std::size_t ran = io_.poll();
      std::erase_if(live, [](const std::weak_ptr<korvalen_base::task::TaskBase>& weak) {
        auto t = weak.lock();
        return !t || t->is_settled();
      });
      if (live.empty() && !spawned && ran == 0) break;
      if (!spawned && ran == 0) std::this_thread::yield();
    }
  }
  scheduler_.close();
  worker_core = previous;
}

ExecutorCore& ExecutorCore::current() {
  if (worker_core != nullptr) return *worker_core;
  if (auto* core = process_core.load(std::memory_order_acquire)) return *core;
  std::fputs("korvalen: runtime used without an executor: to exist\n", stderr);
  std::abort();
}

}  // namespace korvalen_runtime::runtime::detail
