/*
 * Runs the creator's side of the key agreement with one hop of a short tunnel build, and guards
 * reads of a hop's record index. ShortOutboundSession::create puts one X25519 result through HKDF
 * to get the record's cipher key and a chaining key, and the chaining key then yields the hop's
 * tunnel keys.
 */
#include "korvalen-core/tunnel/hop/tunnel_hop.hpp"

#include <algorithm>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hkdf.hpp"
#include "korvalen-core/error/invariant.hpp"

namespace korvalen_core::tunnel::hop {

std::string_view debug(TunnelDirection direction) noexcept {
  return direction == TunnelDirection::Inbound ? "Inbound" : "Outbound";
}

ErrorOr<ShortOutboundSession> ShortOutboundSession::create(const NoiseContext& noise,
                                                           const crypto::StaticPublicKey& hop_key, i2np::HopRole role,
                                                           std::span<const std::uint8_t, 32> ephemeral) {
  const crypto::EphemeralPrivateKey secret(ephemeral);
  const auto epub = secret.public_key();
  auto dh = secret.diffie_hellman(hop_key);
  if (!dh.ok()) return err(Error(Error::InvalidData{}));

  ShortOutboundSession session;
  std::copy(epub.bytes().begin(), epub.bytes().end(), session.ephemeral_key.begin());
  // The hop's key goes in before the ephemeral key, the order NoiseContext uses on the responder
  // side. Another order would leave the two ends with different associated data.
  const auto h = crypto::sha256({noise.outbound_state(), hop_key.bytes()});
  session.hash = crypto::sha256({h, epub.bytes()});
  crypto::SecretBytes<32> chaining_key;
  crypto::hkdf::derive_pair(noise.chaining_key(), dh.value().span(), {}, chaining_key.span(), session.aead_key.span());
  session.keys = noise::derive_short_record_keys(chaining_key, role);
  return session;
}

std::size_t TunnelHop::record_index() const {
  // Slot 0 is a valid index, so an unset one is held as an empty optional, not as zero.
  if (!record_index_) error::invariant_failed("to exist");
  return *record_index_;
}

}  // namespace korvalen_core::tunnel::hop
