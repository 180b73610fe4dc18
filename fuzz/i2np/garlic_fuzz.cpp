// Garlic payload blocks from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "korvalen-core/i2np/garlic.hpp"

using namespace korvalen_core::i2np::garlic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // The blocks are walked only after a successful parse, while garlic_tag gets every input.
  if (auto message = GarlicMessage::parse(input)) {
    for (const auto& block : message->blocks) {
      // Only cloves carry delivery instructions to convert; other block kinds are skipped.
      if (const auto* clove = std::get_if<block::GarlicClove>(&block)) (void)clove->delivery_instructions.to_owned();
    }
  }
  (void)GarlicMessage::garlic_tag(input);
  return 0;
}
