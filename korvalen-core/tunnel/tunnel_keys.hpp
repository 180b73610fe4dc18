#pragma once
// TunnelKeys: the keys of one hop of one tunnel, and the key schedule of a short build record,
// which the tunnel's creator and the hop both run on the chaining key the record's Noise_N
// message left.

#include <array>
#include <cstdint>
#include <optional>

#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/i2np/hop_role.hpp"

namespace korvalen_core::tunnel {

struct TunnelKeys {
  crypto::SecretBytes<32> iv_key;
  crypto::SecretBytes<32> layer_key;
  // Absent for a long record, whose replies are keyed by the session's chaining key.
  std::optional<crypto::SecretBytes<32>> reply_key;
  // Present only for the outbound endpoint of a short build.
  std::optional<crypto::SecretBytes<32>> garlic_key_;
  std::optional<std::array<std::uint8_t, 8>> garlic_tag_;

  // Copies; asking for them on any other hop is a programming error.
  crypto::SecretBytes<32> garlic_key() const;
  std::array<std::uint8_t, 8> garlic_tag() const;
};

namespace noise {

// HKDF(ck, "", "SMTunnelReplyKey") -> (ck, reply_key); HKDF(ck, "", "SMTunnelLayerKey") ->
// (ck, layer_key); the outbound endpoint goes on with "TunnelLayerIVKey" -> (ck, iv_key) and
// "RGarlicKeyAndTag" -> (tag from the first 8 bytes, garlic_key). Other roles take the chaining
// key left after the layer key as their IV key. `chaining_key` is wiped.
TunnelKeys derive_short_record_keys(crypto::SecretBytes<32>& chaining_key, i2np::HopRole role);

}  // namespace noise

}  // namespace korvalen_core::tunnel
