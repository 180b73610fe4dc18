/*
 * Ties a sleep to the executor that is current at construction: its state is made with that
 * executor's I/O side, and polling asks the state whether it has fired, passing the waker along.
 */
#include "korvalen-runtime/runtime/timer.hpp"

#include "korvalen-runtime/runtime/detail/executor_core.hpp"
#include "korvalen-runtime/runtime/detail/timer_state.hpp"

namespace korvalen_runtime::runtime {

Timer::Timer(korvalen_base::task::Duration duration)
    : state_(detail::TimerState::after(detail::ExecutorCore::current().io(), duration)) {}
Timer::Timer(Timer&&) noexcept = default;
Timer& Timer::operator=(Timer&&) noexcept = default;
Timer::~Timer() = default;

korvalen_base::task::Poll<korvalen_base::task::Unit> Timer::poll(korvalen_base::task::Context& cx) {
  // A moved-from timer has no state and reports ready, so awaiting it cannot hang.
  if (!state_ || state_->poll_fired(cx.waker())) return korvalen_base::task::Unit{};
  return korvalen_base::task::Pending;
}

}  // namespace korvalen_runtime::runtime
