#pragma once
// A future bounded by a timer: the inner future's output, or nothing once the timer fired.

#include <optional>
#include <utility>

#include "korvalen-util/task/future.hpp"

namespace korvalen_core::transport::ntcp2 {

template <class Timer, korvalen_util::task::Future F>
class Deadline {
 public:
  using Output = std::optional<korvalen_util::task::OutputOf<F>>;
  Deadline(Timer timer, F inner) : timer_(std::move(timer)), inner_(std::move(inner)) {}

  korvalen_util::task::Poll<Output> poll(korvalen_util::task::Context& cx) {
    if (timer_.poll(cx).is_ready()) return Output();
    auto poll = inner_.poll(cx);
    if (poll.is_pending()) return korvalen_util::task::Pending;
    return Output(poll.take());
  }

 private:
  Timer timer_;
  F inner_;
};

}  // namespace korvalen_core::transport::ntcp2
