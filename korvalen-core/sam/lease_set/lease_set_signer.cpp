/*
 * Builds and signs the lease sets of one session; each sign() call derives its published time from
 * the one before, so calls on one signer must run one after another.
 */
#include "korvalen-core/sam/lease_set/lease_set_signer.hpp"

#include <algorithm>

namespace korvalen_core::sam::lease_set {

bool dont_publish(const parser::Options& options) {
  const auto it = options.find("i2cp.dontPublishLeaseSet");
  return it != options.end() && it->second == "true";
}

LeaseSetSigner::LeaseSetSigner(primitives::Destination destination, crypto::SigningPrivateKey signing_key,
                               crypto::StaticPublicKey encryption_key, bool unpublished)
    : destination_(std::move(destination)),
      signing_key_(std::move(signing_key)),
      encryption_key_(encryption_key),
      unpublished_(unpublished) {}

std::vector<std::uint8_t> LeaseSetSigner::sign(std::vector<primitives::Lease> leases, std::uint32_t now_seconds) {
  std::uint32_t published = now_seconds;
  // The guard keeps + 1 from wrapping to 0 at UINT32_MAX, where the clock is used unchanged. With
  // 100 stored, a clock of 70 gives 101 and a clock of 110 gives 110.
  if (last_published_ && *last_published_ < UINT32_MAX) published = std::max(now_seconds, *last_published_ + 1);
  last_published_ = published;
  primitives::LeaseSet2 lease_set{
      primitives::LeaseSet2Header{destination_, published, kLifetimeSeconds, unpublished_, std::nullopt},
      {encryption_key_},
      std::move(leases)};
  return primitives::LeaseSet2::serialize(std::move(lease_set), signing_key_);
}

}  // namespace korvalen_core::sam::lease_set
