/*
 * Moves a task through its states and records which scheduler the current thread uses. start()
 * marks a task scheduled and hands it to its scheduler, whose call to run() makes one poll and
 * leaves the task idle, done or scheduled again. wake() and cancel() can arrive from other threads
 * during that poll, so they meet run() on the atomic state_, and whoever moves a task to
 * kScheduled also queues it.
 */
#include "korvalen-util/task/task.hpp"

#include <exception>

#include "korvalen-util/log/log.hpp"

namespace korvalen_util::task {

namespace {
thread_local Scheduler* current_scheduler = nullptr;
}

Scheduler* Scheduler::current() noexcept { return current_scheduler; }

Scheduler::Enter::Enter(Scheduler* scheduler) noexcept : previous_(current_scheduler) {
  current_scheduler = scheduler;
}

Scheduler::Enter::~Enter() { current_scheduler = previous_; }

void TaskBase::start() {
  auto self = shared_from_this();
  scheduler_->track(self);
  state_.store(kScheduled, std::memory_order_release);
  scheduler_->schedule(std::move(self));
}

void TaskBase::wake() noexcept {
  int state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state == kIdle) {
      // Only the thread that wins this exchange queues the task, so two simultaneous wakes give
      // one queue entry. A failed exchange reloads state, and the loop examines it again.
      if (state_.compare_exchange_weak(state, kScheduled, std::memory_order_acq_rel)) {
        scheduler_->schedule(shared_from_this());
        return;
      }
    } else if (state == kRunning) {
      if (state_.compare_exchange_weak(state, kNotified, std::memory_order_acq_rel)) return;
    } else {
      return;  // already queued, already notified, or done
    }
  }
}

void TaskBase::cancel() noexcept {
  cancelled_.store(true, std::memory_order_release);
  // The flag is set first, so the run this wake leads to sees it and calls fail() instead of
  // polling.
  wake();
}

void TaskBase::run() {
  int expected = kScheduled;
  if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return;

  if (cancelled_.load(std::memory_order_acquire)) {
    fail();
    state_.store(kDone, std::memory_order_release);
    return;
  }

  bool complete = false;
  try {
    Waker waker(shared_from_this());
    Context cx(waker);
    complete = poll_future(cx);
  } catch (const std::exception& e) {
    KLOG_WARN("korvalen::runtime", "task failed", KV("error", std::string_view(e.what())));
    fail();
    complete = true;
  } catch (...) {
    KLOG_WARN("korvalen::runtime", "task failed", KV("error", std::string_view("unknown exception")));
    fail();
    complete = true;
  }
  if (complete) {
    state_.store(kDone, std::memory_order_release);
    return;
  }
  expected = kRunning;
  // Fails only if wake() moved the state from kRunning to kNotified during the poll.
  if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) return;
  // Woken while running: go round once more, behind whatever else is queued.
  state_.store(kScheduled, std::memory_order_release);
  scheduler_->schedule(shared_from_this());
}

}  // namespace korvalen_util::task
