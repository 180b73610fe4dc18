// I2P base32 decoding of arbitrary text: never crashes, and whatever it accepts is exactly the
// encoding of what it decoded (the accepted form is canonical).
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>
#include <string_view>

#include "korvalen-core/crypto/base32.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvalen_core::crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto decoded = base32_decode(text)) {
    if (base32_encode(*decoded) != text) std::abort();
  }
  const auto encoded = base32_encode(std::span<const std::uint8_t>(data, size));
  const auto round_trip = base32_decode(encoded);
  if (!round_trip || !std::equal(round_trip->begin(), round_trip->end(), data, data + size)) std::abort();
  return 0;
}
