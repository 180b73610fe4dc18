// I2cpPayload::decompress on arbitrary bytes: never reads out of bounds, never inflates past its
// cap, agrees with peek_protocol on the header, and what it reads builds back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "korvalen-core/i2cp/payload/payload.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

using korvalen_core::i2cp::payload::I2cpPayload;
using korvalen_core::i2cp::payload::I2cpPayloadBuilder;
using R = korvalen_runtime::sim::SimRuntime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kCap = 64 * 1024;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto header = I2cpPayload::peek_protocol(bytes);
  auto payload = I2cpPayload::decompress<R>(bytes, kCap);
  if (!payload) return 0;
  if (!header || payload->payload.size() > kCap) std::abort();
  if (header->src_port != payload->src_port || header->dst_port != payload->dst_port || header->protocol != payload->protocol)
    std::abort();
  auto rebuilt = I2cpPayloadBuilder{payload->payload, payload->src_port, payload->dst_port, payload->protocol}.build<R>();
  if (!rebuilt) std::abort();
  auto again = I2cpPayload::decompress<R>(*rebuilt, kCap);
  if (!again || again->payload != payload->payload) std::abort();
  return 0;
}
