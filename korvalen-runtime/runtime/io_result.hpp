#pragma once
// Results of stream operations: the router library's error value, whose Custom variant carries
// the operating system's error text.

#include "korvalen-core/error/error.hpp"

namespace korvalen_runtime::runtime {

template <class T>
using IoResult = korvalen_core::ErrorOr<T>;

}  // namespace korvalen_runtime::runtime
