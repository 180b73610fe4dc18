#pragma once
// Bounds on what one reseed archive may unpack into memory.

#include <cstddef>

namespace korvalen_runtime::su3 {

struct Su3Limits {
  // An archive with more entries is refused whole.
  std::size_t max_entries = 4096;
  // A larger entry is skipped; a router info is a few kilobytes.
  std::size_t max_entry_size = 128 * 1024;
  // An archive whose entries inflate to more in total is refused whole.
  std::size_t max_total_size = 32 * 1024 * 1024;
};

}  // namespace korvalen_runtime::su3
