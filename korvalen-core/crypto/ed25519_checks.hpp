#pragma once
// Encoding checks that strict Ed25519 verification needs beyond the curve arithmetic itself:
// canonical points and scalars, and the points of small order.

#include <cstdint>
#include <span>

namespace korvalen_core::crypto::ed25519 {

using Encoding = std::span<const std::uint8_t, 32>;

// The 32 bytes are the canonical encoding of a point on the curve: y below p, x recoverable
// from y, and no sign bit set for x = 0.
bool is_canonical_point(Encoding point);

// The encoded y coordinate is below p (whatever the sign bit).
bool has_canonical_y(Encoding point);

// The encoded point lies in the torsion subgroup (its order divides 8). Expects a canonical
// encoding.
bool is_small_order(Encoding point);

// The little-endian scalar is below the group order L.
bool is_canonical_scalar(Encoding scalar);

}  // namespace korvalen_core::crypto::ed25519
