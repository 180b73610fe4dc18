#pragma once
// Hash for the profile storage's maps and sets. A router id is the base64 text of a SHA-256
// hash, so eight of its characters already spread well; they are mixed with a per-process key
// so that nobody can grind identities into one bucket. Cheap enough to recompute on every step
// of a bucket chain, which the standard string hash is not.

#include <cstdint>
#include <cstring>

#include "korvalen-core/primitives/router_id.hpp"

namespace korvalen_core::profile {

std::uint64_t router_id_hash_key() noexcept;

struct RouterIdHash {
  std::size_t operator()(const primitives::RouterId& id) const noexcept {
    const std::string& text = id.text();
    std::uint64_t x = 0;
    std::memcpy(&x, text.data() + (text.size() >= 16 ? 8 : 0), text.size() >= 8 ? 8 : text.size());
    x ^= key_;
    x *= 0x9e3779b97f4a7c15ULL;
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ULL;
    return static_cast<std::size_t>(x ^ (x >> 32));
  }

 private:
  std::uint64_t key_ = router_id_hash_key();
};

}  // namespace korvalen_core::profile
