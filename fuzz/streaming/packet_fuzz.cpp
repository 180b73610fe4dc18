// Packet::parse and Packet::peek on arbitrary bytes: never read out of bounds, agree on the
// header, and an accepted packet's views lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "korvalen-core/sam/protocol/streaming/packet/packet.hpp"

using korvalen_core::sam::protocol::streaming::Packet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto header = Packet::peek(input);
  const auto packet = Packet::parse(input, 1'800'000'000);
  if (!packet) return 0;
  if (!header || header->send_stream_id != packet->send_stream_id || header->seq_nro != packet->seq_nro ||
      header->flags != packet->flags) {
    std::abort();  // whatever parses, peeks the same
  }
  const auto inside = [&](std::span<const std::uint8_t> view) {
    return view.empty() || (view.data() >= data && view.data() + view.size() <= data + size);
  };
  if (!inside(packet->payload) || (packet->signature && !inside(*packet->signature))) std::abort();
  (void)packet->to_string();
  (void)korvalen_core::sam::protocol::streaming::verify_signature(input, *packet);
  return 0;
}
