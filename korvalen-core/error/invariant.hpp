#pragma once
// Broken internal invariants (never reachable from outside input) end the program with a message.

#include <cstdio>
#include <cstdlib>

namespace korvalen_core::error {

[[noreturn]] inline void invariant_failed(const char* what) noexcept {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

}  // namespace korvalen_core::error
