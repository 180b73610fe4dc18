/*
 * Routes each incoming packet by its stream ids and turns acceptable SYNs into streams. A header
 * peek picks the path: an id in active_streams_ gets the raw bytes over a channel, an id in
 * pending_streams_ gets a parsed packet, and the rest is either logged or handed to on_syn. That
 * method touches the stream tables only after the signature has verified, then completes an entry
 * of outbound_syns_ or takes a new stream, active if a listener socket is waiting and pending
 * otherwise. Each removal from a table here is paired with a forget call for the same destination
 * and id.
 */
#pragma once
// StreamManager::on_packet: a packet of an established stream goes to its task, one of a
// pending stream to that stream, and a SYN is checked: parsed, signed (over the packet with the
// signature zeroed), then either the answer to one of our SYNs (signed by the destination we
// opened it to) or a new stream that names our destination in its 8 NACK words.

#include <algorithm>

#include "korvalen-core/sam/protocol/streaming/manager/stream_manager.hpp"

namespace korvalen_core::sam::protocol::streaming {

// Success does not mean that the packet was used: a full stream channel, a parse failure on a
// pending stream, an unrecognized packet and a SYN refused for a cap all return it. Errors are
// left for headers or packets that don't parse and for SYNs that fail a check in on_syn.
template <class R>
typename StreamManager<R>::PacketResult StreamManager<R>::on_packet(std::span<const std::uint8_t> bytes,
                                                                    std::uint16_t src_port, std::uint16_t dst_port) {
  using E = error::StreamingError;
  auto header = Packet::peek(bytes);
  if (!header) return err(E(E::Malformed{}));
  KLOG_TRACE(kStreamingLogTarget, "inbound message", KV("local", local_id_), KV("send_stream_id", header->send_stream_id),
             KV("recv_stream_id", header->recv_stream_id), KV("seq_nro", header->seq_nro));

  // Looked up by the id the remote chose for itself, which is the receive id in the packets it
  // sends. This comes before any full parse, so established traffic costs only the peek here.
  if (auto it = active_streams_.find(header->recv_stream_id); it != active_streams_.end()) {
    // The bytes are copied because the span belongs to the caller while the command waits in the
    // channel. try_send doesn't wait, so a slow stream loses its own packet instead of holding up
    // the manager.
    auto refused = it->second.commands.try_send(
        ActiveStreamCommand{ActiveStreamCommand::Packet{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}});
    if (refused) {
      KLOG_DEBUG(kStreamingLogTarget, "failed to send packet to stream, dropping", KV("local", local_id_),
                 KV("send_stream_id", header->send_stream_id), KV("recv_stream_id", header->recv_stream_id),
                 KV("seq_nro", header->seq_nro), KV("error", refused->is_full() ? "channel full" : "channel closed"));
    }
    return {};
  }

  // The packet parser's lines, and ours, under the manager's limits (an established stream's
  // packets, above, cause none here).
  korvalen_base::log::LimitScope scope(remote_lines_, elapsed());
  // One clock reading, handed to whichever of the parses below runs.
  const auto now_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count());

  if (auto it = pending_streams_.find(header->recv_stream_id); it != pending_streams_.end()) {
    auto packet = Packet::parse(bytes, now_seconds);
    // A packet that doesn't parse is dropped without an error, and the pending stream stays as it
    // was.
    if (!packet) return {};
    auto action = it->second.on_packet(*packet, local_id_);
    // Copied out of the entry, since it is still needed around the erase below. The reply is
    // queued before the destroy check, so a stream that ends with this packet still gets its last
    // answer out.
    const auto remote = it->second.destination_id;
    // The ports are swapped: a packet from port 5 to port 9 is answered from 9 to 5.
    if (action.send) queue_reply(remote, std::move(*action.send), dst_port, src_port);
    if (action.destroy) {
      forget(remote, header->recv_stream_id);
      pending_streams_.erase(it);
    }
    return {};
  }

  // Outside the Active state even a SYN lands here, so a manager that is shutting down takes no
  // new streams while its active and pending ones, handled above, go on receiving. The parse
  // serves only the log line and the Malformed result.
  if (!header->flags.synchronize() || state_ != State::Active) {
    auto packet = Packet::parse(bytes, now_seconds);
    if (!packet) return err(E(E::Malformed{}));
    KLOG_DEBUG(kStreamingLogTarget, "ignoring unrecognized packet", KV("local", local_id_),
               KV("send_stream_id", packet->send_stream_id), KV("recv_stream_id", packet->recv_stream_id),
               KV("seq_nro", packet->seq_nro), KV("ack_through", packet->ack_through), KV("nacks", packet->nacks.size()),
               KV("resend_delay", packet->resend_delay), KV("flags", packet->to_string()),
               KV("payload_len", packet->payload.size()));
    return {};
  }

  auto packet = Packet::parse(bytes, now_seconds);
  if (!packet) return err(E(E::Malformed{}));
  return on_syn(bytes, *packet, src_port, dst_port);
}

// The checks run in a fixed order: required fields, signature length, signature, then the match
// with one of our SYNs, and last the replay words and the caps. An answer to our SYN returns
// before the replay check, so it needs no NACK words.
template <class R>
typename StreamManager<R>::PacketResult StreamManager<R>::on_syn(std::span<const std::uint8_t> bytes,
                                                                 const Packet& packet, std::uint16_t src_port,
                                                                 std::uint16_t dst_port) {
  using E = error::StreamingError;
  if (!packet.signature) {
    KLOG_WARN_LIMITED(kStreamingLogTarget, "signature missing from syn packet", KV("recv_stream_id", packet.recv_stream_id),
                      KV("send_stream_id", packet.send_stream_id));
    return err(E(E::SignatureMissing{}));
  }
  if (!packet.from) {
    KLOG_WARN_LIMITED(kStreamingLogTarget, "destination missing from syn packet", KV("recv_stream_id", packet.recv_stream_id),
                      KV("send_stream_id", packet.send_stream_id));
    return err(E(E::DestinationMissing{}));
  }
  const primitives::DestinationId remote = packet.from->id();
  // The parser placed the signature right before the payload, as long as the key says.
  const auto& key = packet.offline_signature ? *packet.offline_signature : packet.from->verifying_key();
  // The signature's place is found by counting back from the payload, so the packet must be long
  // enough for both. With a 64-byte signature and a 100-byte payload, anything under 164 bytes is
  // turned down before that subtraction could wrap.
  if (packet.signature->size() != key.signature_len() || bytes.size() < packet.payload.size() + key.signature_len()) {
    KLOG_WARN_LIMITED(kStreamingLogTarget, "cannot verify signature, packet is too short", KV("local", local_id_),
                      KV("remote", remote), KV("recv_stream_id", packet.recv_stream_id),
                      KV("send_stream_id", packet.send_stream_id));
    return err(E(E::Malformed{}));
  }
  // Everything below trusts packet.from as the sender, so this has to pass before a table is read
  // or changed on its word.
  if (auto verified = verify_signature(bytes, packet); !verified) {
    KLOG_WARN_LIMITED(kStreamingLogTarget, "failed to verify packet signature", KV("local", local_id_), KV("remote", remote),
                      KV("recv_stream_id", packet.recv_stream_id), KV("send_stream_id", packet.send_stream_id),
                      KV("error", verified.error()));
    return err(E(E::InvalidSignature{}));
  }

  // The answer to one of our SYNs: it must come from the destination we opened the stream to.
  if (auto it = outbound_syns_.find(packet.send_stream_id); packet.send_stream_id != 0 && it != outbound_syns_.end()) {
    // The entry is left in place on a mismatch, so the real destination can still answer and the
    // resend timer keeps running.
    if (it->second.destination_id != remote) {
      ++counters_.forged_answers;
      KLOG_WARN_LIMITED(kStreamingLogTarget, "syn answer from another destination than the stream's",
                        KV("local", local_id_), KV("remote", remote), KV("expected", it->second.destination_id),
                        KV("send_stream_id", packet.send_stream_id));
      return err(E(E::StreamIdMismatch{packet.send_stream_id, packet.recv_stream_id}));
    }
    // Moved out first because the erase destroys the entry, and the socket and destination inside
    // are still needed. The SYN's timer is not cancelled: poll_syn_timers finds no entry for the
    // id later and skips it.
    OutboundSyn syn = std::move(it->second);
    outbound_syns_.erase(it);
    // Until now the stream was known by the id we chose; from here on it goes by the one the
    // remote chose, its receive id.
    forget(syn.destination_id, packet.send_stream_id);
    KLOG_TRACE(kStreamingLogTarget, "outbound stream accepted", KV("local", local_id_), KV("remote", remote),
               KV("recv_stream_id", packet.recv_stream_id), KV("send_stream_id", packet.send_stream_id));
    activate_outbound(std::move(syn), packet.recv_stream_id, packet.send_stream_id, packet.payload);
    return {};
  }

  // A new stream: the SYN must name us, so that one made for another destination is no use here.
  if (packet.nacks.size() != manager::kReplayProtectionWords) {
    KLOG_DEBUG(kStreamingLogTarget, "destination id for replay protection not set", KV("local", local_id_),
               KV("remote", remote), KV("recv_stream_id", packet.recv_stream_id),
               KV("send_stream_id", packet.send_stream_id));
    return err(E(E::ReplayProtectionCheckFailed{}));
  }
  const auto ours = local_id_.to_bytes();
  // Each word is read big-endian, matching PacketBuilder::with_replay_protection: hash bytes 01 02
  // 03 04 must arrive as 0x01020304. One differing word is enough to refuse the SYN.
  for (std::size_t i = 0; i < manager::kReplayProtectionWords; ++i) {
    const std::uint32_t word = std::uint32_t{ours[4 * i]} << 24 | std::uint32_t{ours[4 * i + 1]} << 16 |
                               std::uint32_t{ours[4 * i + 2]} << 8 | std::uint32_t{ours[4 * i + 3]};
    if (packet.nacks[i] != word) return err(E(E::ReplayProtectionCheckFailed{}));
  }

  // A socket is popped only below the inbound cap, so that a waiting client is not taken off the
  // listener for a stream that is then refused.
  auto ready = num_inbound_ < manager::kMaxInboundStreams ? listener_.pop_socket() : std::nullopt;
  // The pending cap counts only when no socket was ready, because a stream that gets one never
  // enters pending_streams_.
  if (!ready && (num_inbound_ >= manager::kMaxInboundStreams || pending_streams_.size() >= manager::kMaxPendingStreams)) {
    refuse_syn(packet, remote, num_inbound_ >= manager::kMaxInboundStreams ? "inbound" : "pending");
    return {};
  }
  KLOG_INFO_LIMITED(kStreamingLogTarget, "inbound stream accepted", KV("local", local_id_), KV("remote", remote),
                    KV("recv_stream_id", packet.recv_stream_id), KV("send_stream_id", packet.send_stream_id),
                    KV("payload_len", packet.payload.size()));
  if (ready) {
    activate_inbound(std::move(*ready), packet.recv_stream_id, remote, *packet.from,
                     StreamKind{StreamKind::Inbound{std::vector<std::uint8_t>(packet.payload.begin(), packet.payload.end())}});
    return {};
  }
  KLOG_INFO_LIMITED(kStreamingLogTarget, "inbound stream but no available listeners", KV("local", local_id_),
                    KV("remote", remote), KV("recv_stream_id", packet.recv_stream_id),
                    KV("send_stream_id", packet.send_stream_id));
  // No client is waiting, so the remote gets its answer now and the stream is kept under its id.
  // Later packets with that id go through the pending branch of on_packet.
  auto [pending, answer] = PendingStream<R>::create(local_, *packet.from, packet.recv_stream_id, packet.payload, signing_key_);
  queue_reply(remote, std::move(answer), dst_port, src_port);
  // emplace keeps an existing entry, so an older one under this id has to go before the new one
  // can be stored.
  if (auto old = pending_streams_.find(packet.recv_stream_id); old != pending_streams_.end()) {
    forget(old->second.destination_id, packet.recv_stream_id);
    pending_streams_.erase(old);
  }
  pending_streams_.emplace(packet.recv_stream_id, std::move(pending));
  destination_streams_[remote].insert(packet.recv_stream_id);
  return {};
}

// Only counts and logs: nothing is sent to the remote, and the caller reports success.
template <class R>
void StreamManager<R>::refuse_syn(const Packet& packet, const primitives::DestinationId& remote, std::string_view reason) {
  ++counters_.refused_syns;
  metrics_.counter(kRefusedSynCount).increment(1);
  KLOG_DEBUG(kStreamingLogTarget, "too many streams, refusing syn", KV("local", local_id_), KV("remote", remote),
             KV("recv_stream_id", packet.recv_stream_id), KV("cap", reason), KV("num_pending", pending_streams_.size()),
             KV("num_inbound", num_inbound_));
}

}  // namespace korvalen_core::sam::protocol::streaming
