#pragma once
// Hash for the profile storage's maps and sets: SipHash over the id text with a random key.
// Peers name router ids freely (the counters create profiles for unknown routers), so the hash
// must not let anyone choose ids that fall into one bucket. The storage keys its tables from
// the runtime's random source, so a simulation seed also fixes the tables' iteration order; a
// default-constructed hash uses one key per process drawn from the operating system. The call
// is not marked noexcept on purpose: that makes the standard containers cache each node's hash
// instead of recomputing it at every step along a bucket chain.

#include <array>
#include <cstddef>
#include <cstdint>

#include "korvalen-core/crypto/siphash.hpp"
#include "korvalen-core/primitives/router_id.hpp"

namespace korvalen_core::profile {

using HashKey = std::array<std::uint8_t, 16>;

class RouterIdHash {
 public:
  RouterIdHash();
  explicit RouterIdHash(const HashKey& key) noexcept;
  std::size_t operator()(const primitives::RouterId& id) const;

 private:
  crypto::SipHash hash_;
};

}  // namespace korvalen_core::profile
