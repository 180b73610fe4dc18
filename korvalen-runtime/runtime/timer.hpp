#pragma once
// A sleep with a fixed deadline, as one heap object. After the deadline it is ready at every
// poll; owners re-arm by replacing it. Dropping it cancels the sleep. It must be dropped before
// the executor it was made on.

#include <memory>

#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_runtime::runtime {

namespace detail {
class TimerState;
}

class Timer {
 public:
  using Output = korvalen_base::task::Unit;

  // Deadline now + `duration`, on the current executor.
  explicit Timer(korvalen_base::task::Duration duration);
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  ~Timer();

  korvalen_base::task::Poll<korvalen_base::task::Unit> poll(korvalen_base::task::Context& cx);

 private:
  std::shared_ptr<detail::TimerState> state_;
};

}  // namespace korvalen_runtime::runtime
