#pragma once
// Where fresh random bytes come from. Router code passes its runtime's `R::fill_random`: the
// operating system's secure source in production, the seeded generator in simulations, so that
// a simulation seed reproduces every key, nonce and padding byte of a run.

#include <cstdint>
#include <span>

namespace korvalen_core::crypto {

using RandomFill = void (*)(std::span<std::uint8_t> out);

}  // namespace korvalen_core::crypto
