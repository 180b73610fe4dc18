#pragma once
// `OfflineSignature`: a transient signing key with its expiry, signed by a destination's
// long-term key. The block is refused once its expiry has passed (beyond a small clock skew).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "korvalen-core/crypto/signing_public_key.hpp"
#include "korvalen-core/primitives/parsed.hpp"

namespace korvalen_core::primitives {

struct OfflineSignature {
  // Clocks of honest peers may run this far ahead of ours.
  static constexpr std::uint32_t kClockSkewSeconds = 60;

  std::uint32_t expires = 0;  // seconds since the UNIX epoch
  crypto::SigningPublicKey transient_key;

  // The block at the front of `input`, verified with the destination's key and checked against
  // `now_seconds`; the rest follows the block's signature.
  static std::optional<Parsed<OfflineSignature>> parse(std::span<const std::uint8_t> input,
                                                       const crypto::SigningPublicKey& destination_key,
                                                       std::uint64_t now_seconds);
};

}  // namespace korvalen_core::primitives
