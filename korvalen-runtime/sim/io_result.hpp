#pragma once
// Results of the simulated stream operations, with the same error texts as the operating
// system gives for the failures the simulation produces.

#include <string>
#include <system_error>

#include "korvalen-core/error/error.hpp"

namespace korvalen_runtime::sim {

template <class T>
using IoResult = korvalen_core::ErrorOr<T>;

// "Connection refused (os error 111)", the wording of the production runtime.
inline std::string os_error_text(std::errc code) {
  const int number = static_cast<int>(code);
  return std::generic_category().message(number) + " (os error " + std::to_string(number) + ")";
}

inline korvalen_core::Error os_error(std::errc code) { return korvalen_core::Error::custom(os_error_text(code)); }

}  // namespace korvalen_runtime::sim
