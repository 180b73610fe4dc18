#pragma once

#include "korvalen-base/task/future.hpp"

namespace korvalen_core::util::testing {

// Polls a future once from the test body, outside any task.
template <class F>
auto poll_once(F& future) {
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  return future.poll(cx);
}

}  // namespace korvalen_core::util::testing
