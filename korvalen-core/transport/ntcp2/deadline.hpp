#pragma once
// A future bounded by a timer: the inner future's output, or nothing once the timer fired.

#include <optional>
#include <utility>

#include "korvalen-base/task/future.hpp"

namespace korvalen_core::transport::ntcp2 {

template <class Timer, korvalen_base::task::Future F>
class Deadline {
 public:
  using Output = std::optional<korvalen_base::task::OutputOf<F>>;
  Deadline(Timer timer, F inner) : timer_(std::move(timer)), inner_(std::move(inner)) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (timer_.poll(cx).is_ready()) return Output();
    auto poll = inner_.poll(cx);
    if (poll.is_pending()) return korvalen_base::task::Pending;
    return Output(poll.take());
  }

 private:
  Timer timer_;
  F inner_;
};

}  // namespace korvalen_core::transport::ntcp2
