#pragma once
// The lease sets a SAM session signs: its own destination, published now (whole seconds of the
// wall clock), expiring 600 s later, one X25519 key, the given leases, and the unpublished flag
// exactly when the session's options say "i2cp.dontPublishLeaseSet" is "true".

#include <chrono>
#include <cstdint>
#include <vector>

#include "korvalen-base/task/time.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/sam/parser/command.hpp"

namespace korvalen_core::sam::session {

inline constexpr std::uint32_t kLeaseSetLifetime = 600;

// Case and value compared byte for byte: "TRUE" or "1" leave the lease set published.
inline bool dont_publish(const parser::Options& options) {
  const auto found = options.find("i2cp.dontPublishLeaseSet");
  return found != options.end() && found->second == "true";
}

inline std::vector<std::uint8_t> sign_lease_set(const primitives::Destination& destination,
                                                const crypto::StaticPrivateKey& encryption_key,
                                                const crypto::SigningPrivateKey& signing_key,
                                                std::vector<primitives::Lease> leases, bool unpublished,
                                                korvalen_base::task::Duration now_since_epoch) {
  const auto published =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now_since_epoch).count());
  primitives::LeaseSet2 lease_set{
      primitives::LeaseSet2Header{destination, published, kLeaseSetLifetime, unpublished, std::nullopt},
      {encryption_key.public_key()},
      std::move(leases)};
  return primitives::LeaseSet2::serialize(std::move(lease_set), signing_key);
}

}  // namespace korvalen_core::sam::session
