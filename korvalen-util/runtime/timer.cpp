/*
 * Wraps a TimerState whose deadline is fixed at construction, on the executor current at that
 * moment, and turns its fired state into a ready or pending poll.
 */
#include "korvalen-util/runtime/timer.hpp"

#include "korvalen-util/runtime/detail/executor_core.hpp"
#include "korvalen-util/runtime/detail/timer_state.hpp"

namespace korvalen_util::runtime {

Timer::Timer(task::Duration duration)
    : state_(detail::TimerState::after(detail::ExecutorCore::current().io(), duration)) {}
Timer::Timer(Timer&&) noexcept = default;
Timer& Timer::operator=(Timer&&) noexcept = default;
Timer::~Timer() = default;

task::Poll<task::Unit> Timer::poll(task::Context& cx) {
  // A moved-from Timer has no state and reports ready rather than staying pending.
  if (!state_ || state_->poll_fired(cx.waker())) return task::Unit{};
  return task::Pending;
}

}  // namespace korvalen_util::runtime
