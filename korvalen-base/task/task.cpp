#include "korvalen-base/task/task.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "korvalen-base/log/log.hpp"

namespace korvalen_base::task {

namespace {
thread_local Scheduler* current_scheduler = nullptr;
std::atomic<Scheduler*> fallback_scheduler{nullptr};
}  // namespace

Scheduler* Scheduler::current() noexcept { return current_scheduler; }

Scheduler* Scheduler::fallback() noexcept { return fallback_scheduler.load(std::memory_order_acquire); }

void Scheduler::offer_fallback(Scheduler* scheduler) noexcept {
  Scheduler* none = nullptr;
  fallback_scheduler.compare_exchange_strong(none, scheduler, std::memory_order_acq_rel);
}

void Scheduler::withdraw_fallback(Scheduler* scheduler) noexcept {
  fallback_scheduler.compare_exchange_strong(scheduler, nullptr, std::memory_order_acq_rel);
}

Scheduler& Scheduler::current_or_fallback(const char* caller) noexcept {
  if (Scheduler* scheduler = current()) return *scheduler;
  if (Scheduler* scheduler = fallback()) return *scheduler;
  std::fprintf(stderr, "korvalen: %s called outside every runtime: no executor or simulation exists\n", caller);
  std::abort();
}

Scheduler::Enter::Enter(Scheduler* scheduler) noexcept : previous_(current_scheduler) {
  current_scheduler = scheduler;
}

Scheduler::Enter::~Enter() { current_scheduler = previous_; }

bool TaskBase::mark_woken(bool outside, unsigned extra) noexcept {
  unsigned state = state_.load(std::memory_order_acquire);
  for (;;) {
    unsigned next;
    switch (state & kPhaseMask) {
      case kIdle:
        // Hand-over units are counted, not flagged: another thread may still be handing over
        // the run that has just ended.
        next = ((state & ~kPhaseMask) | kScheduled | extra) + (outside ? kHandOver : 0);
        if (state_.compare_exchange_weak(state, next, std::memory_order_acq_rel)) return true;
        break;
      case kRunning:
        next = (state & ~kPhaseMask) | kNotified | extra;
        if (state_.compare_exchange_weak(state, next, std::memory_order_acq_rel)) return false;
        break;
      default:
        // Already queued or notified, or done. A cancel still has to leave its mark.
        if (extra == 0 || (state & extra) != 0) return false;
        if (state_.compare_exchange_weak(state, state | extra, std::memory_order_acq_rel)) return false;
        break;
    }
  }
}

void TaskBase::hand_over(std::shared_ptr<TaskBase>&& self, bool outside) noexcept {
  if (!outside) {
    scheduler_->schedule(std::move(self));
    return;
  }
  // From outside the scheduler (another thread, or another executor's worker): until the unit
  // is taken back, the scheduler's shutdown waits, so its queue cannot go away under schedule().
  std::shared_ptr<TaskBase> keep = self;
  scheduler_->schedule(std::move(self));
  state_.fetch_sub(kHandOver, std::memory_order_acq_rel);
}

void TaskBase::start() {
  auto self = shared_task();
  scheduler_->track(self);
  // As a wake: a cancel that came between track() and here has queued the task already.
  const bool outside = outside_scheduler();
  if (mark_woken(outside, 0)) hand_over(std::move(self), outside);
}

void TaskBase::wake() noexcept {
  const bool outside = outside_scheduler();
  if (mark_woken(outside, 0)) hand_over(shared_task(), outside);
}

void TaskBase::wake_owned(std::shared_ptr<WakeTarget>&& self) noexcept {
  const bool outside = outside_scheduler();
  if (mark_woken(outside, 0)) {
    hand_over(std::static_pointer_cast<TaskBase>(std::move(self)), outside);
  } else {
    self.reset();
  }
}

void TaskBase::cancel() noexcept {
  const bool outside = outside_scheduler();
  if (mark_woken(outside, kCancelled)) hand_over(shared_task(), outside);
}

void TaskBase::run(std::shared_ptr<TaskBase> self) {
  TaskBase& task = *self;
  unsigned state = task.state_.load(std::memory_order_acquire);
  if (task.woken_by_own_poll_) {
    // Queued again by its own poll, still running: this is the one run queued for it. Any wake
    // or cancel since then is in the state word already (they are read-modify-writes on it).
  } else {
    // Scheduled: take it with one read-modify-write, so that a cancel racing with this run is
    // either seen here or sees the task running (and is seen when the poll ends).
    do {
      if ((state & kPhaseMask) != kScheduled) return;
    } while (!task.state_.compare_exchange_weak(state, (state & ~kPhaseMask) | kRunning, std::memory_order_acq_rel));
  }

  const auto finish = [&task] {
    unsigned s = task.state_.load(std::memory_order_relaxed);
    while (!task.state_.compare_exchange_weak(s, (s & ~kPhaseMask) | kDone, std::memory_order_acq_rel)) {
    }
  };
  if ((state & kCancelled) != 0) {
    task.woken_by_own_poll_ = false;
    task.fail();
    finish();
    return;
  }

  bool complete = false;
  task.woken_by_own_poll_ = false;
  try {
    const Waker waker = Waker::borrow(task);
    Context cx(waker);
    complete = task.poll_future(cx);
  } catch (const std::exception& e) {
    KLOG_WARN("korvalen::runtime", "task failed", KV("error", std::string_view(e.what())));
    task.fail();
    complete = true;
  } catch (...) {
    KLOG_WARN("korvalen::runtime", "task failed", KV("error", std::string_view("unknown exception")));
    task.fail();
    complete = true;
  }
  if (complete) {
    finish();
    return;
  }
  state = task.state_.load(std::memory_order_acquire);
  if (task.woken_by_own_poll_ && (state & kCancelled) == 0) {
    // Go round once more, behind whatever else is queued, with the queue's reference this run
    // was given; the state stays running until that run starts.
    task.scheduler_->schedule(std::move(self));
    return;
  }
  for (;;) {
    if ((state & kCancelled) != 0) {
      // Cancelled while it ran: drop the future now rather than polling it again.
      task.fail();
      finish();
      return;
    }
    const bool again = (state & kPhaseMask) == kNotified;
    const unsigned next = (state & ~kPhaseMask) | (again ? kScheduled : kIdle);
    if (task.state_.compare_exchange_weak(state, next, std::memory_order_acq_rel)) {
      // Woken while running: go round once more, behind whatever else is queued.
      if (again) task.scheduler_->schedule(std::move(self));
      return;
    }
  }
}

}  // namespace korvalen_base::task
