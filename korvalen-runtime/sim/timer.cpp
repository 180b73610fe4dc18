/*
 * Lets a task sleep by scheduling one event at the deadline on the first pending poll; later polls
 * only register their waker. Event and timer share the armed state, so the event can clear its id
 * when it runs and disarming cancels only an event still to come.
 */
#include "korvalen-runtime/sim/timer.hpp"

#include "korvalen-runtime/sim/world.hpp"

namespace korvalen_runtime::sim {

SimTimer& SimTimer::operator=(SimTimer&& other) noexcept {
  if (this != &other) {
    // Must come first: overwriting the armed state would lose the id needed to cancel its event.
    disarm();
    world_ = other.world_;
    deadline_ = other.deadline_;
    armed_ = std::move(other.armed_);
  }
  return *this;
}

korvalen_base::task::Poll<korvalen_base::task::Unit> SimTimer::poll(korvalen_base::task::Context& cx) {
  if (world_ == nullptr || world_->now_ns() >= deadline_) return korvalen_base::task::Unit{};
  if (!armed_) {
    armed_ = std::make_shared<Armed>();
    armed_->event = world_->schedule_at(deadline_, [armed = armed_] {
      armed->event = 0;
      armed->waker.take().wake();
    });
  }
  armed_->waker.register_waker(cx.waker());
  return korvalen_base::task::Pending;
}

void SimTimer::disarm() noexcept {
  if (armed_ && armed_->event != 0 && world_ != nullptr) world_->cancel(armed_->event);
  armed_.reset();
}

}  // namespace korvalen_runtime::sim
