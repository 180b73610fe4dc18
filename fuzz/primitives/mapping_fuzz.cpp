// Mapping::parse on arbitrary bytes: never reads out of bounds, and an accepted mapping writes
// a form that parses back to the same mapping.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "korvalen-core/primitives/mapping.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvalen_core::primitives::Mapping;
  const auto parsed = Mapping::parse(std::span<const std::uint8_t>(data, size));
  if (!parsed) return 0;
  const auto written = parsed->value.serialize();
  if (!written) std::abort();  // parsed entries always fit again: they came from a 16-bit window
  const auto reparsed = Mapping::parse(written.value());
  if (!reparsed || !(reparsed->value == parsed->value) || !reparsed->rest.empty()) std::abort();
  return 0;
}
