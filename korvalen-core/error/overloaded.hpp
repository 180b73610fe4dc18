#pragma once
// The visitor helper for std::visit over several lambdas.

namespace korvalen_core::error {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace korvalen_core::error
