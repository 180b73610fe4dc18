// Str::parse_frame on arbitrary bytes: never reads out of bounds, and an accepted string
// serializes back to the bytes it was read from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "korvalen-core/primitives/string.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvalen_core::primitives::Str;
  const std::span<const std::uint8_t> input(data, size);
  const auto parsed = Str::parse_frame(input);
  if (!parsed) return 0;
  const auto written = parsed->value.serialize();
  if (!written) std::abort();
  const auto& bytes = written.value();
  if (bytes.size() + parsed->rest.size() != size || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
  return 0;
}
