// Destinations, offline signatures and LeaseSet2 from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/primitives/lease_set.hpp"

using namespace korvalen_core;
using namespace korvalen_core::primitives;

// Each parser starts again at the first byte, so one input exercises all three; their results are
// dropped, leaving a crash or sanitizer report as the only sign of failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so it is made on the first call and reused for every later input.
  static const auto key = crypto::SigningPrivateKey::random();
  const std::span<const std::uint8_t> input(data, size);
  (void)Destination::parse(input);
  (void)OfflineSignature::parse(input, key.public_key(), 1'700'000'000);
  if (auto lease_set = LeaseSet2::parse(input, 1'700'000'000)) (void)lease_set->value.expires();
  return 0;
}
