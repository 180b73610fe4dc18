/*
 * Completes once virtual time reaches the deadline, scheduling a wake-up event only on the first
 * poll that has to wait.
 */
#include "korvalen-util/sim/timer.hpp"

#include "korvalen-util/sim/world.hpp"

namespace korvalen_util::sim {

SimTimer& SimTimer::operator=(SimTimer&& other) noexcept {
  if (this != &other) {
    disarm();
    world_ = other.world_;
    deadline_ = other.deadline_;
    armed_ = std::move(other.armed_);
  }
  return *this;
}

task::Poll<task::Unit> SimTimer::poll(task::Context& cx) {
  if (world_ == nullptr || world_->now_ns() >= deadline_) return task::Unit{};
  if (!armed_) {
    armed_ = std::make_shared<Armed>();
    armed_->event = world_->schedule_at(deadline_, [armed = armed_] {
      // Zero marks the event as fired, so disarm() will not cancel it afterwards.
      armed->event = 0;
      armed->waker.take().wake();
    });
  }
  // Registered again on each waiting poll, so the latest poller is woken.
  armed_->waker.register_waker(cx.waker());
  return task::Pending;
}

void SimTimer::disarm() noexcept {
  if (armed_ && armed_->event != 0 && world_ != nullptr) world_->cancel(armed_->event);
  armed_.reset();
}

}  // namespace korvalen_util::sim
