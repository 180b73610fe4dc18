#include "korvalen-core/sam/protocol/streaming/packet/builder.hpp"

#include <algorithm>
#include <cstring>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/packet.hpp"

namespace korvalen_core::sam::protocol::streaming {

using primitives::wire::store_be16;
using primitives::wire::store_be32;

PacketBuilder& PacketBuilder::with_nacks(std::span<const std::uint32_t> nacks) {
  if (nacks.size() > kMaxNacks) error::invariant_failed("at most 255 nacks");
  std::copy(nacks.begin(), nacks.end(), nacks_.begin());
  num_nacks_ = nacks.size();
  return *this;
}

PacketBuilder& PacketBuilder::with_replay_protection(const primitives::DestinationId& id) {
  const auto hash = id.to_bytes();
  for (std::size_t i = 0; i < hash.size() / 4; ++i) nacks_[i] = primitives::wire::load_be32(&hash[4 * i]);
  num_nacks_ = hash.size() / 4;
  return *this;
}

std::vector<std::uint8_t> PacketBuilder::serialize() const {
  if (!send_stream_id_) error::invariant_failed("to exist");
  // One buffer of the packet's exact size: the fixed fields, NACKs and options are written in
  // place with fixed-width stores, then the payload is appended, so its bytes are copied once
  // and only the short head is zeroed before being overwritten.
  const std::size_t options_size = options_len();
  const std::size_t head_len = kMinPacketLen + 4 * num_nacks_ + options_size;
  std::vector<std::uint8_t> out;
  out.reserve(head_len + payload_.size());
  out.resize(head_len);
  std::uint8_t* at = out.data();
  const auto be32 = [&at](std::uint32_t v) {
    store_be32(at, v);
    at += 4;
  };
  be32(*send_stream_id_);
  be32(recv_stream_id_);
  be32(seq_nro_);
  be32(ack_through_);
  *at++ = static_cast<std::uint8_t>(num_nacks_);
  // Two words per 64-bit store: the first word is the high half of the big-endian pair.
  std::size_t i = 0;
  for (; i + 2 <= num_nacks_; i += 2, at += 8) {
    primitives::wire::store_be64(at, (std::uint64_t{nacks_[i]} << 32) | nacks_[i + 1]);
  }
  if (i < num_nacks_) be32(nacks_[i]);
  *at++ = resend_delay_;
  store_be16(at, flags_.bits());
  store_be16(at + 2, static_cast<std::uint16_t>(options_size));
  at += 4;
  // The options in their fixed order; the signature field stays zero (resize zeroed it).
  if (delay_) {
    store_be16(at, *delay_);
    at += 2;
  }
  if (from_) std::memcpy(at, from_->data(), from_->size());
  out.insert(out.end(), payload_.begin(), payload_.end());
  return out;
}

std::vector<std::uint8_t> PacketBuilder::build() const {
  if (flags_.signature_included()) error::invariant_failed("`PacketBuilder::build()` called but signature specified");
  return serialize();
}

std::vector<std::uint8_t> PacketBuilder::build_and_sign(const crypto::SigningPrivateKey& key) const {
  if (!flags_.signature_included()) {
    error::invariant_failed(
        "`PacketBuilder::build_and_sign()` called without "
        "specifying signature");
  }
  auto out = serialize();
  const auto signature = key.sign(out);
  const auto field_end = out.size() - payload_.size();
  std::copy(signature.begin(), signature.end(), out.begin() + static_cast<std::ptrdiff_t>(field_end - kSignatureLen));
  return out;
}

}  // namespace korvalen_core::sam::protocol::streaming
