#pragma once
// The lease sets a SAM session signs: its destination, one X25519 encryption key, the leases of
// its inbound tunnels, 600 s of lifetime, no offline signature, the unpublished flag when the
// session asked not to publish. Each one's published time is the current second, or one second
// after the previous one when that is not earlier: two lease sets signed within one second would
// otherwise look alike, and caches and floodfills would keep the older.

#include <cstdint>
#include <optional>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/sam/parser/command.hpp"

namespace korvalen_core::sam::lease_set {

inline constexpr std::uint32_t kLifetimeSeconds = 600;

// True exactly when "i2cp.dontPublishLeaseSet" is "true" (both compared byte for byte).
bool dont_publish(const parser::Options& options);

class LeaseSetSigner {
 public:
  LeaseSetSigner(primitives::Destination destination, crypto::SigningPrivateKey signing_key,
                 crypto::StaticPublicKey encryption_key, bool unpublished);

  // The signed bytes of a new lease set over `leases` (in their order); `now_seconds` is the
  // wall-clock time in whole seconds since the UNIX epoch.
  std::vector<std::uint8_t> sign(std::vector<primitives::Lease> leases, std::uint32_t now_seconds);

  // The published time of the last lease set signed.
  std::optional<std::uint32_t> last_published() const noexcept { return last_published_; }

 private:
  primitives::Destination destination_;
  crypto::SigningPrivateKey signing_key_;
  crypto::StaticPublicKey encryption_key_;
  bool unpublished_;
  std::optional<std::uint32_t> last_published_;
};

}  // namespace korvalen_core::sam::lease_set
