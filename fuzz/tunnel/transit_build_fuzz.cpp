// Build requests at our hop through the transit manager: arbitrary ShortTunnelBuild and
// VariableTunnelBuild payloads as they arrive, and arbitrary cleartexts sealed to the hop in a
// slot of any count and position, so that the parser, the decisions and the replies all run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvalen-core/tunnel/transit/testing/transit_harness.hpp"

using namespace korvalen_core;
using namespace korvalen_core::tunnel;
using namespace korvalen_core::tunnel::transit::testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* h = new TransitHarness(config::TransitConfig{50});
  static std::uint32_t sealed_count = 0;
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> input(data + 1, size - 1);

  i2np::Message message;
  message.message_id = 1;
  message.expiration = h->wall_now();
  if (mode & 0x80) {
    // Raw: the bytes are the payload.
    message.message_type = mode & 1 ? i2np::MessageType::VariableTunnelBuild : i2np::MessageType::ShortTunnelBuild;
    message.payload.assign(input.begin(), input.end());
  } else {
    // Sealed: the bytes are our record's cleartext; a fresh ephemeral key each time.
    const std::size_t records = 1 + mode % 8;
    const std::size_t own = (mode >> 3) % records;
    std::vector<std::uint8_t> clear(input.begin(), input.begin() + std::min<std::size_t>(input.size(), 154));
    clear.resize(154);
    ++sealed_count;
    std::array<std::uint8_t, 32> ephemeral = filled(0x10);
    primitives::wire::store_be32(ephemeral.data(), sealed_count);
    auto record = seal_short_record(h->noise, h->hash, ephemeral, clear);
    message.message_type = i2np::MessageType::ShortTunnelBuild;
    message.payload.assign(1 + records * kShortSlotLen, 0x5a);
    std::copy(record.slot.begin(), record.slot.end(), message.payload.begin() + 1 + own * kShortSlotLen);
  }
  h->deliver(std::move(message));
  for (auto& item : h->sent()) {
    if (auto* fed = std::get_if<TunnelManagerMessage::RouterDeliveryWithFeedback>(&item.value)) {
      if (fed->message.size() & 1) (void)fed->feedback.send(korvalen_base::task::Unit{});
    }
  }
  return 0;
}
