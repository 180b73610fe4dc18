#pragma once
// Router-id sets and maps hashed with a per-table random key (SipHash), so remote routers
// cannot choose identities that collide in our tables. Only the first 16 characters of the
// id's text are hashed: they are 96 bits of a SHA-256 hash, far beyond any grinding, and the
// equality check still compares whole ids.

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "korvalen-core/crypto/siphash.hpp"
#include "korvalen-core/primitives/router_id.hpp"

namespace korvalen_core::transport {

using HashSeed = std::array<std::uint8_t, 16>;

class SeededRouterHash {
 public:
  explicit SeededRouterHash(const HashSeed& seed = {}) noexcept : hash_(std::span<const std::uint8_t, 16>(seed)) {}
  std::size_t operator()(const primitives::RouterId& id) const noexcept {
    const auto& text = id.text();
    const auto len = text.size() < kHashedChars ? text.size() : kHashedChars;
    return static_cast<std::size_t>(
        hash_.hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), len)));
  }

 private:
  static constexpr std::size_t kHashedChars = 16;
  crypto::SipHash hash_;
};

using RouterSet = std::unordered_set<primitives::RouterId, SeededRouterHash>;
template <class V>
using RouterMap = std::unordered_map<primitives::RouterId, V, SeededRouterHash>;

template <class R>
HashSeed random_seed() {
  HashSeed seed{};
  R::fill_random(std::span<std::uint8_t>(seed));
  return seed;
}

template <class R>
RouterSet make_router_set() {
  return RouterSet(0, SeededRouterHash(random_seed<R>()));
}

template <class V, class R>
RouterMap<V> make_router_map() {
  return RouterMap<V>(0, SeededRouterHash(random_seed<R>()));
}

}  // namespace korvalen_core::transport
