#pragma once
// When a remote's lease set and its leases may still be used. Times are wall-clock times since
// the UNIX epoch; a lease ending exactly now has not ended yet.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::destination {

inline bool lease_ended(const primitives::Lease& lease, korvalen_base::task::Duration now) noexcept {
  return lease.expires < now;
}

// The header's expiry has not passed (in whole seconds) and at least one lease has not ended.
inline bool is_current(const primitives::LeaseSet2& lease_set, korvalen_base::task::Duration now) noexcept {
  const auto now_seconds =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  if (lease_set.header.expires < now_seconds) return false;
  return std::any_of(lease_set.leases.begin(), lease_set.leases.end(),
                     [now](const primitives::Lease& lease) { return !lease_ended(lease, now); });
}

}  // namespace korvalen_core::destination
