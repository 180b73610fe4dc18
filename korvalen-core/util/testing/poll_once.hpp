#pragma once

#include "korvalen-util/task/future.hpp"

namespace korvalen_core::util::testing {

// Polls a future once from the test body, outside any task.
template <class F>
auto poll_once(F& future) {
  korvalen_util::task::Context cx(korvalen_util::task::Waker::noop());
  return future.poll(cx);
}

}  // namespace korvalen_core::util::testing
