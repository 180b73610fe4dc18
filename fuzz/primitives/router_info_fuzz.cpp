// Router identities, router addresses and router infos from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "korvalen-core/primitives/router_info.hpp"

using namespace korvalen_core::primitives;

// Gives the same bytes to four parsers in turn, whatever the earlier ones returned; accepted
// identities and addresses are also serialized, without comparing the output to the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto identity = RouterIdentity::parse(input)) (void)identity->value.serialize();
  if (auto address = RouterAddress::parse(input)) (void)address->value.serialize();
  if (auto info = RouterInfo::parse(input)) {
    (void)info->is_reachable();
    (void)info->is_dialable();
  }
  (void)Capabilities::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  // Refused input also returns 0, so libFuzzer may still keep it in the corpus.
  return 0;
}
