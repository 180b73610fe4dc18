/*
 * Runs a hop's chaining key through labelled HKDF steps to fill its TunnelKeys; creator and hop
 * get equal keys only if labels and step order match on both sides.
 */
#include "korvalen-core/tunnel/tunnel_keys.hpp"

#include <algorithm>
#include <string_view>

#include <openssl/crypto.h>

#include "korvalen-core/crypto/hkdf.hpp"
#include "korvalen-core/error/invariant.hpp"

namespace korvalen_core::tunnel {

crypto::SecretBytes<32> TunnelKeys::garlic_key() const {
  if (!garlic_key_) error::invariant_failed("garlic key to exist");
  return *garlic_key_;
}

std::array<std::uint8_t, 8> TunnelKeys::garlic_tag() const {
  if (!garlic_tag_) error::invariant_failed("garlic tag to exist");
  return *garlic_tag_;
}

namespace noise {

namespace {

std::span<const std::uint8_t> label(std::string_view text) {
  // Borrows the text without a terminating zero, so "SMTunnelReplyKey" enters the HKDF as exactly
  // 16 bytes.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One step of the schedule: (ck, out2) = HKDF(ck, "", info); ck is replaced.
void step(crypto::SecretBytes<32>& chaining_key, std::string_view info, std::span<std::uint8_t, 32> out2) {
  crypto::SecretBytes<32> next;
  crypto::hkdf::derive_pair(chaining_key.span(), {}, label(info), next.span(), out2);
  chaining_key = next;
}

}  // namespace

TunnelKeys derive_short_record_keys(crypto::SecretBytes<32>& chaining_key, i2np::HopRole role) {
  TunnelKeys keys;
  // The optional must hold a value before its span can serve as an output buffer.
  keys.reply_key.emplace();
  step(chaining_key, "SMTunnelReplyKey", keys.reply_key->span());
  step(chaining_key, "SMTunnelLayerKey", keys.layer_key.span());
  if (role != i2np::HopRole::OutboundEndpoint) {
    // Copied here because the chaining key is wiped before returning.
    keys.iv_key = chaining_key;
  } else {
    step(chaining_key, "TunnelLayerIVKey", keys.iv_key.span());
    keys.garlic_key_.emplace();
    crypto::SecretBytes<32> tag_source;
    // Unlike in step(), the first output does not replace the chaining key: 8 of its 32 bytes
    // become the tag.
    crypto::hkdf::derive_pair(chaining_key.span(), {}, label("RGarlicKeyAndTag"), tag_source.span(),
                              keys.garlic_key_->span());
    std::array<std::uint8_t, 8> tag{};
    std::copy_n(tag_source.data(), tag.size(), tag.begin());
    keys.garlic_tag_ = tag;
  }
  // Comes after the last read in either branch; the caller cannot derive from this variable again.
  OPENSSL_cleanse(chaining_key.data(), chaining_key.size());
  return keys;
}

}  // namespace noise

}  // namespace korvalen_core::tunnel
