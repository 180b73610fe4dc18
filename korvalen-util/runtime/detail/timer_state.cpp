/*
 * Backs a sleep with one deadline and at most one asio wait. The first poll before the deadline
 * starts the wait, later polls only refresh the waker, and the handler sets fired_ and wakes the
 * last one stored. Both sides take mutex_, so a wake cannot slip between the check and the
 * registration.
 */
#include "korvalen-util/runtime/detail/timer_state.hpp"

#include <utility>

namespace korvalen_util::runtime::detail {

TimerState::Clock::time_point TimerState::deadline_after(task::Duration duration) noexcept {
  const auto now = Clock::now();
  if (duration < task::Duration::zero()) return now;
  const auto d = std::chrono::duration_cast<Clock::duration>(duration);
  // Compares by subtraction, since now + d could overflow the clock's range.
  if (d > Clock::time_point::max() - now) return now + std::chrono::duration_cast<Clock::duration>(task::kFarFuture);
  return now + d;
}

std::shared_ptr<TimerState> TimerState::after(boost::asio::io_context& io, task::Duration duration) {
  return std::make_shared<TimerState>(io, deadline_after(duration));
}

bool TimerState::poll_fired(const task::Waker& waker) {
  if (fired_.load(std::memory_order_acquire)) return true;
  if (Clock::now() >= deadline_) {
    fired_.store(true, std::memory_order_release);
    return true;
  }
  // Declared outside the lock so the old waker is destroyed after the mutex is released.
  task::Waker replaced;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (fired_.load(std::memory_order_relaxed)) return true;
    if (!waker_.will_wake(waker)) replaced = std::exchange(waker_, waker);
    if (!started_) started_ = start = true;
  }
  if (start) {
    // The weak pointer lets the state be destroyed while its wait is still pending.
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      auto self = weak.lock();
      if (!self) return;
      task::Waker to_wake;
      {
        std::lock_guard lock(self->mutex_);
        self->fired_.store(true, std::memory_order_release);
        to_wake = std::exchange(self->waker_, task::Waker{});
      }
      std::move(to_wake).wake();
    });
  }
  return false;
}

}  // namespace korvalen_util::runtime::detail
