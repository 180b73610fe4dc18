#pragma once
// Hash for the profile storage's maps and sets: SipHash over the id text with a per-process
// random key. Peers name router ids freely (the counters create profiles for unknown routers),
// so the hash must not let anyone choose ids that fall into one bucket. The call is not marked
// noexcept on purpose: that makes the standard containers cache each node's hash instead of
// recomputing it at every step along a bucket chain.

#include <cstddef>

#include "korvalen-core/primitives/router_id.hpp"

namespace korvalen_core::profile {

std::size_t router_id_hash(const primitives::RouterId& id);

struct RouterIdHash {
  std::size_t operator()(const primitives::RouterId& id) const { return router_id_hash(id); }
};

}  // namespace korvalen_core::profile
