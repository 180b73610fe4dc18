#pragma once
// Whether the stored router info may lend its identity to this start: only when its keys are
// the ones the router holds. Otherwise the router would publish an identity it cannot use.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/primitives/router_identity.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::router {

inline bool stored_identity_matches(std::span<const std::uint8_t> stored, const crypto::StaticPrivateKey& static_key,
                                    const crypto::SigningPrivateKey& signing_key) {
  auto identity = primitives::RouterIdentity::parse(stored);
  if (!identity) return false;  // the builder reports an unreadable one and makes a new identity
  const bool matches = identity->value.static_key() == static_key.public_key() &&
                       identity->value.signing_key() == signing_key.public_key();
  if (!matches) {
    KLOG_WARN("korvalen::router", "stored router identity does not match the router keys, generating new identity",
              KV("stored_router_id", identity->value.id()));
  }
  return matches;
}

}  // namespace korvalen_core::router
