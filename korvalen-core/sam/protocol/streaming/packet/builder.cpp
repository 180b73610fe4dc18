#include "korvalen-core/sam/protocol/streaming/packet/builder.hpp"

#include <algorithm>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::sam::protocol::streaming {

using primitives::wire::put_be16;
using primitives::wire::put_be32;

PacketBuilder& PacketBuilder::with_replay_protection(const primitives::DestinationId& id) {
  const auto hash = id.to_bytes();
  nacks_.clear();
  for (std::size_t i = 0; i < hash.size(); i += 4) nacks_.push_back(primitives::wire::load_be32(&hash[i]));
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
  if (nacks_.size() > kMaxNacks) error::invariant_failed("at most 255 nacks");
  std::vector<std::uint8_t> out;
  out.reserve(22 + options.size() + 4 * nacks_.size() + payload_.size());
  put_be32(out, *send_stream_id_);
  put_be32(out, recv_stream_id_);
  put_be32(out, seq_nro_);
  put_be32(out, ack_through_);
  out.push_back(static_cast<std::uint8_t>(nacks_.size()));
  for (const auto nack : nacks_) put_be32(out, nack);
  out.push_back(resend_delay_);
  put_be16(out, flags_.bits());
  put_be16(out, static_cast<std::uint16_t>(options.size()));
  out.insert(out.end(), options.begin(), options.end());
  out.insert(out.end(), payload_.begin(), payload_.end());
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
