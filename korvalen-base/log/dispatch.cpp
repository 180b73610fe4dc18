#include "korvalen-base/log/dispatch.hpp"

#include <new>

namespace korvalen_base::log::detail {

DispatchState& dispatch() noexcept {
  // Placed in static storage rather than on the heap: never destroyed, and the first event of a
  // disabled call site allocates nothing.
  alignas(DispatchState) static unsigned char storage[sizeof(DispatchState)];
  static DispatchState* const state = new (storage) DispatchState;
  return *state;
}

void bump_generation() noexcept {
  std::uint32_t next = filter_generation.load(std::memory_order_relaxed) + 1;
  if (next == 0) next = 1;  // 0 marks a call site that never resolved its threshold
  filter_generation.store(next, std::memory_order_relaxed);
}

}  // namespace korvalen_base::log::detail
