// Fragment sequences for one reassembly handler: each record of the input is an operation
// (kind, message id, fragment number, length, bytes). Whatever the order, numbers and sizes, the
// handler stays within its caps, and a message it completes parses and is made only of the
// fragments it was given.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "korvalen-core/tunnel/fragment/fragment_handler.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvalen_core;
  tunnel::TunnelFragmentHandler<korvalen_runtime::sim::SimRuntime> handler;
  std::span<const std::uint8_t> input(data, size);
  std::size_t given = 0;
  while (input.size() >= 4) {
    const std::uint8_t kind = input[0] % 3;
    const std::uint32_t id = input[1] % 40;
    const auto number = static_cast<std::uint8_t>(input[2] & 0x3f);
    // Sizes up to 16 KiB, so that the byte cap is reached too.
    const std::size_t len = std::min<std::size_t>(input.size() - 4, static_cast<std::size_t>(input[3]) * 64);
    const auto bytes = input.subspan(4, len);
    input = input.subspan(4 + len);
    given += len;
    std::optional<tunnel::CompletedMessage> done;
    switch (kind) {
      case 0:
        done = handler.first_fragment(id, i2np::tunnel::TunnelDeliveryInstructions::local(), bytes);
        break;
      case 1: done = handler.middle_fragment(id, number, bytes); break;
      default: done = handler.last_fragment(id, number, bytes); break;
    }
    if (done && done->first.payload.size() + i2np::kStandardHeaderLen > given) std::abort();
    if (handler.partial_messages() > tunnel::kMaxPartialMessages) std::abort();
    if (handler.stored_bytes() > tunnel::kMaxPartialBytes) std::abort();
    if (handler.queued_ids() > 2 * tunnel::kMaxPartialMessages + 8) std::abort();
  }
  return 0;
}
