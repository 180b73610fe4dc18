#pragma once
// `PacketBuilder`: writes one outgoing streaming packet, into one buffer of
// exactly its size. Packets with the signature flag go through
// `build_and_sign`, which signs the packet with its signature field zeroed and
// then patches the signature into that field (the last option, so it ends where
// the payload starts).

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/flags.hpp"

namespace korvalen_core::sam::protocol::streaming {

// Room kept for the signature of a packet we sign (Ed25519).
inline constexpr std::size_t kSignatureLen = 64;
// A NACK list holds at most this many words (its count is one byte).
inline constexpr std::size_t kMaxNacks = 255;

class PacketBuilder {
 public:
  // User-provided, so that `PacketBuilder()` leaves the NACK words unwritten instead of zeroing them.
  PacketBuilder() {}

  PacketBuilder& with_send_stream_id(std::uint32_t id) {
    send_stream_id_ = id;
    return *this;
  }
  PacketBuilder& with_recv_stream_id(std::uint32_t id) {
    recv_stream_id_ = id;
    return *this;
  }
  PacketBuilder& with_seq_nro(std::uint32_t seq) {
    seq_nro_ = seq;
    return *this;
  }
  PacketBuilder& with_ack_through(std::uint32_t ack) {
    ack_through_ = ack;
    return *this;
  }
  // At most 255 words; callers keep their lists within that. The words are copied into the
  // builder, which allocates nothing but the packet.
  PacketBuilder& with_nacks(std::span<const std::uint32_t> nacks);
  PacketBuilder& with_nacks(std::initializer_list<std::uint32_t> nacks) {
    return with_nacks(std::span<const std::uint32_t>(nacks.begin(), nacks.size()));
  }
  // The NACK section becomes the count 8 and the destination id's 32 hash bytes
  // in order.
  PacketBuilder& with_replay_protection(const primitives::DestinationId& id);
  PacketBuilder& with_resend_delay(std::uint8_t delay) {
    resend_delay_ = delay;
    return *this;
  }
  PacketBuilder& with_synchronize() {
    flags_.set(Flags::kSynchronize);
    return *this;
  }
  PacketBuilder& with_reset() {
    flags_.set(Flags::kReset);
    return *this;
  }
  PacketBuilder& with_close() {
    flags_.set(Flags::kClose);
    return *this;
  }
  PacketBuilder& with_signature() {
    flags_.set(Flags::kSignatureIncluded);
    return *this;
  }
  PacketBuilder& with_delay_requested(std::uint16_t delay) {
    flags_.set(Flags::kDelayRequested);
    delay_ = delay;
    return *this;
  }
  PacketBuilder& with_from_included(const primitives::Destination& destination) {
    flags_.set(Flags::kFromIncluded);
    from_ = destination.serialized();
    return *this;
  }
  PacketBuilder& with_payload(std::span<const std::uint8_t> payload) {
    payload_ = payload;
    return *this;
  }

  // The packet bytes; the builder must not carry the signature flag (an
  // invariant of callers).
  std::vector<std::uint8_t> build() const;
  // The packet signed with `key`; the builder must carry the signature flag.
  std::vector<std::uint8_t> build_and_sign(const crypto::SigningPrivateKey& key) const;

 private:
  // The option bytes the set options take (a setter called twice counts once).
  std::size_t options_len() const {
    return (delay_ ? 2 : 0) + (from_ ? from_->size() : 0) + (flags_.signature_included() ? kSignatureLen : 0);
  }
  std::vector<std::uint8_t> serialize() const;

  std::optional<std::uint32_t> send_stream_id_;
  std::uint32_t recv_stream_id_ = 0;
  std::uint32_t seq_nro_ = 0;
  std::uint32_t ack_through_ = 0;
  std::array<std::uint32_t, kMaxNacks> nacks_;  // the first num_nacks_ are set
  std::size_t num_nacks_ = 0;
  std::uint8_t resend_delay_ = 0;
  Flags flags_;
  std::optional<std::uint16_t> delay_;
  std::shared_ptr<const std::vector<std::uint8_t>> from_;
  std::span<const std::uint8_t> payload_;
};

}  // namespace korvalen_core::sam::protocol::streaming
