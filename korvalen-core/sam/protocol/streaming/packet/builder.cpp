#include "korvalen-core/sam/protocol/streaming/packet/builder.hpp"

#include <algorithm>
#include <cstring>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::sam::protocol::streaming {

using primitives::wire::put_be16;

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

std::vector<std::uint8_t> PacketBuilder::write_options() const {
  std::vector<std::uint8_t> options;
  if (options_len_ == 0) return options;
  options.reserve(options_len_);
  if (delay_) put_be16(options, *delay_);
  if (from_) options.insert(options.end(), from_->begin(), from_->end());
  if (flags_.signature_included()) options.resize(options.size() + kSignatureLen, 0);
  return options;
}

std::vector<std::uint8_t> PacketBuilder::serialize(const std::vector<std::uint8_t>& options) const {
  if (!send_stream_id_) error::invariant_failed("to exist");
  // The fixed fields and the NACKs are written on the stack, then the one output buffer is
  // filled without being zeroed first.
  std::array<std::uint8_t, 22 + 4 * kMaxNacks> head;
  std::uint8_t* at = head.data();
  const auto be32 = [&at](std::uint32_t v) {
    primitives::wire::store_be32(at, v);
    at += 4;
  };
  be32(*send_stream_id_);
  be32(recv_stream_id_);
  be32(seq_nro_);
  be32(ack_through_);
  *at++ = static_cast<std::uint8_t>(num_nacks_);
  for (std::size_t i = 0; i < num_nacks_; ++i) be32(nacks_[i]);
  *at++ = resend_delay_;
  primitives::wire::store_be16(at, flags_.bits());
  primitives::wire::store_be16(at + 2, static_cast<std::uint16_t>(options.size()));
  at += 4;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(at - head.data()) + options.size() + payload_.size());
  out.insert(out.end(), head.data(), at);
  out.insert(out.end(), options.data(), options.data() + options.size());
  out.insert(out.end(), payload_.data(), payload_.data() + payload_.size());
  return out;
}

std::vector<std::uint8_t> PacketBuilder::build() const {
  if (flags_.signature_included()) error::invariant_failed("`PacketBuilder::build()` called but signature specified");
  return serialize(write_options());
}

std::vector<std::uint8_t> PacketBuilder::build_and_sign(const crypto::SigningPrivateKey& key) const {
  if (!flags_.signature_included()) {
    error::invariant_failed(
        "`PacketBuilder::build_and_sign()` called without "
        "specifying signature");
  }
  auto out = serialize(write_options());
  const auto signature = key.sign(out);
  const auto field_end = out.size() - payload_.size();
  std::copy(signature.begin(), signature.end(), out.begin() + static_cast<std::ptrdiff_t>(field_end - kSignatureLen));
  return out;
}

}  // namespace korvalen_core::sam::protocol::streaming
