// Any decrypted payload through the block parser, and the serializable blocks it yields back
// through serialize.

#include <cstddef>
#include <cstdint>
#include <span>

#include "korvalen-core/transport/ssu2/message/block.hpp"

using korvalen_core::transport::ssu2::Block;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto blocks = Block::parse_multiple(std::span<const std::uint8_t>(data, size));
  if (!blocks) return 0;
  for (const auto& block : *blocks) {
    (void)block.debug();
    if (block.is<Block::DateTime>() || block.is<Block::Ack>() || block.is<Block::Padding>()) {
      auto bytes = Block::serialize(block);
      auto again = Block::parse_multiple(bytes);
      if (!again || again->size() != 1 || (*again)[0].debug() != block.debug()) __builtin_trap();
    }
  }
  return 0;
}
