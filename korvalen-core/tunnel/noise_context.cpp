#include "korvalen-core/tunnel/noise_context.hpp"

#include <algorithm>
#include <string_view>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hkdf.hpp"

namespace korvalen_core::tunnel {

namespace {
constexpr std::string_view kProtocolName = "Noise_N_25519_ChaChaPoly_SHA256";
static_assert(kProtocolName.size() == 31);
}  // namespace

NoiseContext::NoiseContext(crypto::StaticPrivateKey local_key, std::span<const std::uint8_t, 32> local_hash) {
  auto shared = std::make_shared<Shared>(std::move(local_key));
  // The name is shorter than a hash, so it is padded with zeros rather than hashed.
  std::copy(kProtocolName.begin(), kProtocolName.end(), shared->chaining_key.begin());
  shared->outbound_state = crypto::sha256(shared->chaining_key);
  shared->inbound_state = crypto::sha256({shared->outbound_state, shared->public_key.bytes()});
  std::copy(local_hash.begin(), local_hash.end(), shared->local_hash.begin());
  shared_ = std::move(shared);
}

ErrorOr<GarlicKey> NoiseContext::derive_outbound_garlic_key(const crypto::StaticPublicKey& remote_static_key,
                                                            crypto::EphemeralPrivateKey ephemeral_key) const {
  const auto ephemeral_public = ephemeral_key.public_key();
  const auto mixed_remote = crypto::sha256({shared_->outbound_state, remote_static_key.bytes()});
  GarlicKey out;
  out.associated_data = crypto::sha256({mixed_remote, ephemeral_public.bytes()});
  auto shared_secret = ephemeral_key.diffie_hellman(remote_static_key);
  if (!shared_secret.ok()) return err(std::move(shared_secret).error());
  crypto::SecretBytes<32> chaining_key;
  crypto::hkdf::derive_pair(shared_->chaining_key, shared_secret.value().span(), {}, chaining_key.span(),
                            out.key.span());
  return out;
}

}  // namespace korvalen_core::tunnel
