// Decrypted frame plaintexts: the block parsers must never read out of bounds or throw.

#include <cstddef>
#include <cstdint>
#include <span>

#include "korvalen-core/transport/ntcp2/message_block.hpp"

using korvalen_core::transport::ntcp2::MessageBlock;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto blocks = MessageBlock::parse_multiple(input)) {
    for (const auto& block : *blocks) (void)block.debug();
  }
  if (auto first = MessageBlock::parse(input)) (void)first->value.debug();
  return 0;
}
