#pragma once
// What a frame parser returns: the value read from the front of the input and the bytes after it.

#include <cstdint>
#include <span>

namespace korvalen_core::primitives {

template <class T>
struct Parsed {
  T value;
  std::span<const std::uint8_t> rest;
};

}  // namespace korvalen_core::primitives
