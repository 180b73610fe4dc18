#include "korvalen-core/profile/router_id_hash.hpp"

#include <array>
#include <cstdint>
#include <span>

#include <openssl/rand.h>

#include "korvalen-core/crypto/siphash.hpp"

namespace korvalen_core::profile {

namespace {
const crypto::SipHash& keyed_hash() {
  static const crypto::SipHash hash = [] {
    std::array<std::uint8_t, 16> key{0x24, 0x3f, 0x6a, 0x88, 0x85, 0xa3, 0x08, 0xd3,
                                     0x13, 0x19, 0x8a, 0x2e, 0x03, 0x70, 0x73, 0x44};
    (void)RAND_bytes(key.data(), static_cast<int>(key.size()));
    return crypto::SipHash(std::span<const std::uint8_t, 16>(key));
  }();
  return hash;
}
}  // namespace

std::size_t router_id_hash(const primitives::RouterId& id) {
  const std::string& text = id.text();
  return static_cast<std::size_t>(
      keyed_hash().hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

}  // namespace korvalen_core::profile
