/*
 * Hashes the bytes of a router id's text with SipHash, under the caller's key or under one random
 * key shared by the whole process.
 */
#include "korvalen-core/profile/router_id_hash.hpp"

#include <span>

#include "korvalen-core/primitives/secure_random.hpp"

namespace korvalen_core::profile {

namespace {
const HashKey& process_key() {
  // A function-local static is initialised once even when threads race to get here, so all
  // default-constructed hashes agree on the key.
  static const HashKey key = [] {
    HashKey drawn{};
    primitives::fill_secure_random(drawn);
    return drawn;
  }();
  return key;
}
}  // namespace

RouterIdHash::RouterIdHash() : hash_(std::span<const std::uint8_t, 16>(process_key())) {}

RouterIdHash::RouterIdHash(const HashKey& key) noexcept : hash_(std::span<const std::uint8_t, 16>(key)) {}

std::size_t RouterIdHash::operator()(const primitives::RouterId& id) const {
  const std::string& text = id.text();
  return static_cast<std::size_t>(
      hash_.hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

}  // namespace korvalen_core::profile
