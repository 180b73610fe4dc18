/*
 * Lets a task sleep until a fixed time by pairing a waker with one asynchronous timer wait. The
 * first poll before the deadline stores the waker and starts the wait; later polls only replace
 * the waker, and the completion handler sets the flag and wakes whichever one is stored.
 */
#include "korvalen-runtime/runtime/detail/timer_state.hpp"

#include <utility>

namespace korvalen_runtime::runtime::detail {

TimerState::Clock::time_point TimerState::deadline_after(korvalen_base::task::Duration duration) noexcept {
  const auto now = Clock::now();
  if (duration < korvalen_base::task::Duration::zero()) return now;
  const auto d = std::chrono::duration_cast<Clock::duration>(duration);
  if (d > Clock::time_point::max() - now) return now + std::chrono::duration_cast<Clock::duration>(korvalen_base::task::kFarFuture);
  return now + d;
}

std::shared_ptr<TimerState> TimerState::after(boost::asio::io_context& io, korvalen_base::task::Duration duration) {
  return std::make_shared<TimerState>(io, deadline_after(duration));
}

bool TimerState::poll_fired(const korvalen_base::task::Waker& waker) {
  if (fired_.load(std::memory_order_acquire)) return true;
  if (Clock::now() >= deadline_) {
    fired_.store(true, std::memory_order_release);
    return true;
  }
  // Declared outside the lock's scope so that the old waker is destroyed after the mutex is
  // released.
  korvalen_base::task::Waker replaced;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    // The handler sets the flag under this mutex, so a poll either sees it here or leaves a waker
    // that the handler will find.
    if (fired_.load(std::memory_order_relaxed)) return true;
    if (!waker_.will_wake(waker)) replaced = std::exchange(waker_, waker);
    if (!started_) started_ = start = true;
  }
  if (start) {
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      auto self = weak.lock();
      if (!self) return;
      korvalen_base::task::Waker to_wake;
      {
        std::lock_guard lock(self->mutex_);
        self->fired_.store(true, std::memory_order_release);
        to_wake = std::exchange(self->waker_, korvalen_base::task::Waker{});
      }
      std::move(to_wake).wake();
    });
  }
  return false;
}

}  // namespace korvalen_runtime::runtime::detail
