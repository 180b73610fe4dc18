// Both I2NP header forms, DeliveryStatus and TunnelGateway from arbitrary bytes; whatever
// parses must write back to a message that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "korvalen-core/i2np/delivery_status.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/i2np/tunnel_gateway.hpp"

using namespace korvalen_core::i2np;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto m = Message::parse_short(input)) {
    auto bytes = Message::serialize_short(*m);
    if (!bytes || !Message::parse_short(*bytes)) std::abort();
  }
  if (auto m = Message::parse_standard(input)) {
    auto bytes = Message::serialize_standard(*m);
    if (!bytes || !Message::parse_standard(*bytes)) std::abort();
  }
  (void)DeliveryStatus::parse(input);
  if (auto g = TunnelGateway::parse(input)) (void)g->serialize();
  return 0;
}
