#pragma once
// A sleep with a fixed deadline, as one heap object. After the deadline it is ready at every
// poll; owners re-arm by replacing it. Dropping it cancels the sleep. It must be dropped before
// the executor it was made on.

#include <memory>

#include "korvalen-util/task/future.hpp"
#include "korvalen-util/task/time.hpp"

namespace korvalen_util::runtime {

namespace detail {
class TimerState;
}

class Timer {
 public:
  using Output = task::Unit;

  // Deadline now + `duration`, on the current executor.
  explicit Timer(task::Duration duration);
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  ~Timer();

  task::Poll<task::Unit> poll(task::Context& cx);

 private:
  std::shared_ptr<detail::TimerState> state_;
};

}  // namespace korvalen_util::runtime
