// Tunnel data plaintext, encrypted tunnel data and tunnel build record cleartexts from
// arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "korvalen-core/i2np/tunnel/build/long.hpp"
#include "korvalen-core/i2np/tunnel/build/short.hpp"
#include "korvalen-core/i2np/tunnel/data.hpp"

using namespace korvalen_core::i2np::tunnel;

// All three parsers see the full input, so one rejecting it does not keep the others from running.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto parsed = TunnelData::parse(input)) {
    for (const auto& fragment : parsed->fragments) {
      // Only first fragments have their delivery instructions converted to the owned form; other
      // fragment kinds are passed over. The result is dropped, since just the conversion is being
      // exercised.
      if (const auto* first = std::get_if<kind::FirstFragment>(&fragment.message_kind)) {
        (void)OwnedDeliveryInstructions::from_borrowed(first->delivery_instructions);
      }
    }
  }
  (void)EncryptedTunnelData::parse(input);
  (void)build::ShortTunnelBuildRecord::parse(input);
  (void)build::LongTunnelBuildRecord::parse(input);
  return 0;
}
