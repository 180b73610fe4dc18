#pragma once
// A seeded random source for tests that run without a runtime.

#include <cstdint>
#include <random>
#include <span>

namespace korvalen_core::destination::session::testing {

inline std::mt19937_64& test_generator() {
  static std::mt19937_64 generator(7);
  return generator;
}

inline void test_fill(std::span<std::uint8_t> out) {
  for (auto& byte : out) byte = static_cast<std::uint8_t>(test_generator()());
}

}  // namespace korvalen_core::destination::session::testing
