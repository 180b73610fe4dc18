#pragma once
// Uniform choices for hop selection: a 32-bit value from the runtime's secure source, taken
// modulo the length.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvalen_core::tunnel::pool::selector {

template <class R>
std::size_t random_index(std::size_t length) {
  return static_cast<std::uint32_t>(R::random_u64()) % length;
}

// Fisher-Yates.
template <class R, class T>
void shuffle(std::vector<T>& items) {
  for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[random_index<R>(i)]);
}

}  // namespace korvalen_core::tunnel::pool::selector
