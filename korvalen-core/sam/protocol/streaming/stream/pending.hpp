#pragma once
// PendingStream: an inbound stream whose SYN was answered but which has no client socket yet.
// It keeps what the remote sends meanwhile, in order: only the payload with the next sequence
// number is taken and acknowledged, so nothing that was lost is ever acknowledged. A copy, a
// payload ahead of the next one and a seventh payload are not held (the last resets the stream).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "korvalen-base/log/log.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/builder.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/packet.hpp"

namespace korvalen_core::sam::protocol::streaming {

inline constexpr const char* kPendingLogTarget = "korvalen::streaming::pending";
// Payloads a pending stream holds at most.
inline constexpr std::size_t kMaxPendingPayloads = 6;

// What a pending stream's owner does with one packet of its remote.
struct PendingAction {
  std::optional<std::vector<std::uint8_t>> send;  // answer the remote with this packet
  bool destroy = false;                            // forget the stream
};

// A stream id of ours. Never 0, which on the wire means "not known yet": a remote's first SYN
// (send stream id 0) must not pass for the answer to a SYN of ours.
template <class Draw, class Taken>
std::uint32_t draw_local_stream_id(Draw draw, Taken taken) {
  for (;;) {
    const auto id = static_cast<std::uint32_t>(draw());
    if (id != 0 && !taken(id)) return id;
  }
}

template <class R>
struct PendingStream {
  std::deque<std::vector<std::uint8_t>> payloads;
  typename R::Instant created;
  primitives::DestinationId destination_id;
  primitives::Destination destination;
  std::uint32_t remote_stream_id = 0;
  std::uint32_t local_stream_id = 0;
  std::uint32_t seq_nro = 0;  // the last payload taken

  // The stream and its signed SYN answer.
  static std::pair<PendingStream, std::vector<std::uint8_t>> create(const primitives::Destination& local,
                                                                    primitives::Destination remote,
                                                                    std::uint32_t remote_stream_id,
                                                                    std::span<const std::uint8_t> payload,
                                                                    const crypto::SigningPrivateKey& signing_key) {
    const auto local_id = draw_local_stream_id(&R::random_u64, [](std::uint32_t) { return false; });
    PendingStream stream{{}, R::now(), remote.id(), std::move(remote), remote_stream_id, local_id, 0};
    if (!payload.empty()) stream.payloads.emplace_back(payload.begin(), payload.end());
    auto answer = PacketBuilder()
                      .with_send_stream_id(remote_stream_id)
                      .with_recv_stream_id(stream.local_stream_id)
                      .with_synchronize()
                      .with_from_included(local)
                      .with_signature()
                      .build_and_sign(signing_key);
    return {std::move(stream), std::move(answer)};
  }

  PendingAction on_packet(const Packet& packet, const primitives::DestinationId& local) {
    KLOG_TRACE(kPendingLogTarget, "inbound message", KV("remote", destination_id), KV("send_stream_id", packet.send_stream_id),
               KV("recv_stream_id", packet.recv_stream_id), KV("payload_len", packet.payload.size()));
    if (packet.flags.close() || packet.flags.reset()) {
      KLOG_DEBUG(kStreamingLogTarget, "destroy pending stream", KV("local", local), KV("recv_stream_id", remote_stream_id));
      return PendingAction{std::nullopt, true};
    }
    // Only the next payload: one further ahead would be acknowledged over the gap before it.
    if (packet.payload.empty() || packet.seq_nro != seq_nro + 1) return {};
    if (payloads.size() >= kMaxPendingPayloads) {
      auto reset = PacketBuilder()
                       .with_send_stream_id(remote_stream_id)
                       .with_recv_stream_id(local_stream_id)
                       .with_reset()
                       .build();
      KLOG_DEBUG(kStreamingLogTarget, "send packet and destroy pending stream", KV("local", local),
                 KV("recv_stream_id", remote_stream_id));
      return PendingAction{std::move(reset), true};
    }
    payloads.emplace_back(packet.payload.begin(), packet.payload.end());
    seq_nro = packet.seq_nro;
    auto ack = PacketBuilder()
                   .with_send_stream_id(remote_stream_id)
                   .with_recv_stream_id(local_stream_id)
                   .with_ack_through(seq_nro)
                   .build();
    return PendingAction{std::move(ack), false};
  }
};

}  // namespace korvalen_core::sam::protocol::streaming
