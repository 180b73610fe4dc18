/*
 * Connects the handshake state machine to a pair of channels, the runtime's clock and its random
 * source. `create` draws all the randomness up front, so the handshake draws none itself. `poll`
 * feeds received datagrams through `on_packet`, which puts a new `retransmission_` in place with
 * each message it sends, so the schedule covers the newest message alone. A refused send is logged
 * but does not end the task, since the schedule still covers that message. On success the receive
 * channel moves into the new session's context, and a later `poll` would report `SocketClosed`.
 */
#pragma once
// `OutboundSsu2Session`: a pending outbound SSU2 handshake as a task. It sends the TokenRequest
// when it is made, hands each datagram the socket routes to it to the handshake, resends the
// last handshake message on its schedule, and ends with one `PendingSsu2SessionStatus`.
// Every random value is drawn from the runtime.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/transport/ssu2/session/pending/outbound_handshake.hpp"
#include "korvalen-core/transport/ssu2/session/pending/retransmission.hpp"
#include "korvalen-core/transport/ssu2/session/pending/shared_type_log.hpp"
#include "korvalen-core/transport/ssu2/session/records.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/poll.hpp"
#include "korvalen-base/task/waker.hpp"

namespace korvalen_core::transport::ssu2 {

// Consumed by `create`: the keys, the Noise state, the router info and both channel ends are moved
// out of it, while the ids, the address and the intro keys are copied and can still be logged
// afterwards.
struct OutboundSsu2SessionArgs {
  primitives::RouterId router_id;
  korvalen_base::net::SocketAddr address;
  std::uint64_t dst_id;
  std::uint64_t src_id;
  // Must already contain everything that precedes the first key mix, because the handshake starts
  // with `mix_key` on the Retry and adds nothing to the state before that.
  crypto::NoiseState noise;
  crypto::StaticPrivateKey local_static_key;
  crypto::StaticPublicKey remote_static_key;
  std::array<std::uint8_t, 32> remote_intro_key;
  // Needed for the header of the first Data packet; the remote's intro key serves the messages
  // before it.
  std::array<std::uint8_t, 32> local_intro_key;
  std::vector<std::uint8_t> local_router_info;
  std::uint8_t net_id;
  korvalen_base::task::Sender<Ssu2Packet> pkt_tx;
  korvalen_base::task::Receiver<Ssu2Packet> pkt_rx;
};

// Every kind other than `Full` is reported as `Closed`.
inline error::ChannelError channel_error_of(korvalen_base::task::SendErrorKind kind) noexcept {
  return kind == korvalen_base::task::SendErrorKind::Full ? error::ChannelError::Full : error::ChannelError::Closed;
}

// Names `handshake_`, so it works only inside non-static members; `create` has to spell its fields
// out. It is undefined again below so that it does not leak into files that include this header.
#define KORVALEN_SSU2_OUTBOUND_FIELDS \
  KV("router_id", handshake_.router_id()), KV("dst_id", handshake_.dst_id()), KV("src_id", handshake_.src_id())

// `R` is the runtime, used through static calls for time and randomness. Until the handshake
// completes, `pkt_rx_` holds a receiver and `retransmission_` belongs to the last message sent.
template <class R>
class OutboundSsu2Session {
 public:
  using Output = PendingSsu2SessionStatus;

  // `type_log`: the socket's limit on unsupported-type warnings (one of its own if none).
  static OutboundSsu2Session create(OutboundSsu2SessionArgs args, std::shared_ptr<SharedTypeLog<R>> type_log = nullptr) {
    const auto token_request = draw_packet_entropy(token_request_padding_len);
    // Drawn now although it is used only once a Retry arrives; `on_retry` has no random source of
    // its own.
    auto session_request = draw_session_request_entropy();
    OutboundHandshake handshake(
        OutboundHandshakeParams{args.router_id, args.dst_id, args.src_id, std::move(args.noise),
                                std::move(args.local_static_key), args.remote_static_key, args.remote_intro_key,
                                args.local_intro_key, std::move(args.local_router_info), args.net_id},
        token_request, std::move(session_request));
    KLOG_TRACE(kOutboundTarget, "send `TokenRequest`", KV("router_id", args.router_id), KV("dst_id", args.dst_id),
               KV("src_id", args.src_id));
    auto packet = handshake.take_token_request();
    // The schedule must be made before the send below, which moves `packet` away.
    auto retransmission = PendingRetransmission<R>::new_token_request(packet);
    if (auto refused = args.pkt_tx.try_send(Ssu2Packet{std::move(packet), args.address})) {
      KLOG_WARN(kOutboundTarget, "failed to send `TokenRequest`", KV("error", channel_error_of(refused->kind)),
                KV("address", args.address));
    }
    OutboundSsu2Session session(std::move(handshake), std::move(retransmission), args.address,
                                std::move(args.pkt_tx), std::move(args.pkt_rx));
    // A null `type_log` leaves the one made by the member's initializer, so `type_log_` is not
    // null when `on_packet` dereferences it.
    if (type_log) session.type_log_ = std::move(type_log);
    return session;
  }

  // One datagram from the remote: nothing to report, a final status, or the error that ends the
  // handshake.
  ErrorOr<std::optional<PendingSsu2SessionStatus>> on_packet(std::vector<std::uint8_t> datagram) {
    // The handshake unmasks and decrypts inside `datagram`, which is why this method takes its own
    // copy of the bytes.
    auto step = handshake_.on_packet(datagram, now_seconds(), type_log_->view());
    if (!step) return err(std::move(step).error());
    // The schedule is left alone here, so the last message is still resent while the awaited
    // answer has not come.
    if (std::holds_alternative<OutboundHandshake::Ignored>(*step)) {
      return std::optional<PendingSsu2SessionStatus>();
    }
    if (auto* send = std::get_if<OutboundHandshake::Send>(&*step)) {
      // Replacing the schedule stops the resending of the message just answered. It has to happen
      // before `send->packet` is moved into the channel.
      retransmission_ = PendingRetransmission<R>::new_outbound(send->packet);
      if (auto refused = pkt_tx_.try_send(Ssu2Packet{std::move(send->packet), address_})) {
        const auto error = channel_error_of(refused->kind);
        if (send->type == Ssu2MessageType::SessionRequest) {
          KLOG_WARN(kOutboundTarget, "failed to send `SessionRequest`", KORVALEN_SSU2_OUTBOUND_FIELDS, KV("error", error));
        } else {
          KLOG_WARN(kOutboundTarget, "failed to send `SessionConfirmed`", KORVALEN_SSU2_OUTBOUND_FIELDS, KV("error", error));
        }
      }
      return std::optional<PendingSsu2SessionStatus>();
    }
    if (auto* complete = std::get_if<OutboundHandshake::Complete>(&*step)) {
      // The receiver can be given away once only; a second completion would break this invariant.
      if (!pkt_rx_) error::invariant_failed("to exist");
      auto& keys = complete->keys;
      // `ba` comes first because the initiator receives with it and sends with `ab`.
      // `std::exchange` is needed to leave `pkt_rx_` empty: moving from the optional alone would
      // leave it engaged with a moved-from receiver.
      return std::optional<PendingSsu2SessionStatus>(PendingSsu2SessionStatus{
          PendingSsu2SessionStatus::NewOutboundSession{Ssu2SessionContext{
              address_, handshake_.dst_id(), handshake_.remote_intro_key(), handshake_.router_id(),
              std::move(*std::exchange(pkt_rx_, std::nullopt)), keys.ba.cipher_key, keys.ba.header_key,
              keys.ab.cipher_key, keys.ab.header_key, std::move(complete->first_pkt), std::nullopt}}});
    }
    // `Poisoned` is the one step left: an earlier datagram ended the handshake, so the session is
    // reported as terminated.
    return std::optional<PendingSsu2SessionStatus>(terminated());
  }

  // Every queued datagram first, in arrival order; then the retransmission schedule.
  korvalen_base::task::Poll<PendingSsu2SessionStatus> poll(korvalen_base::task::Context& cx) {
    // The loop goes on past datagrams that yield no status and stops when the channel is empty for
    // now. One pass can therefore take in a Retry and a SessionCreated that were queued together.
    while (true) {
      if (!pkt_rx_) return PendingSsu2SessionStatus{PendingSsu2SessionStatus::SocketClosed{}};
      auto received = pkt_rx_->poll_recv(cx);
      if (received.is_pending()) break;
      auto packet = received.take();
      // A ready result without a packet means that the channel has closed.
      if (!packet) return PendingSsu2SessionStatus{PendingSsu2SessionStatus::SocketClosed{}};
      auto outcome = on_packet(std::move(packet->pkt));
      if (!outcome) {
        KLOG_DEBUG(kOutboundTarget, "failed to handle packet", KORVALEN_SSU2_OUTBOUND_FIELDS, KV("error", outcome.error()));
        // An error leaves the handshake poisoned, so there is nothing to retry and the task ends
        // here.
        return terminated();
      }
      if (*outcome) return std::move(**outcome);
    }
    // Reached only with the queue drained, so an answer that is already waiting takes effect
    // before its message could be resent or time out.
    auto due = retransmission_.poll(cx);
    if (due.is_pending()) return korvalen_base::task::Pending;
    auto event = due.take();
    if (std::holds_alternative<RetransmissionTimedOut>(event)) {
      return PendingSsu2SessionStatus{
          PendingSsu2SessionStatus::Timeout{handshake_.src_id(), handshake_.router_id()}};
    }
    KLOG_TRACE(kOutboundTarget, "retransmitting packet", KV("dst_id", handshake_.dst_id()),
               KV("src_id", handshake_.src_id()), KV("state", handshake_.state_text()));
    auto& resend = std::get<RetransmissionResend>(event);
    // A refused resend is logged and the handshake stays pending.
    if (auto refused = pkt_tx_.try_send(Ssu2Packet{std::move(resend.packet), address_})) {
      KLOG_WARN(kOutboundTarget, "failed to send packet for retransmission", KORVALEN_SSU2_OUTBOUND_FIELDS,
                KV("error", channel_error_of(refused->kind)));
    }
    return korvalen_base::task::Pending;
  }

  std::string state_text() const { return handshake_.state_text(); }

 private:
  OutboundSsu2Session(OutboundHandshake handshake, PendingRetransmission<R> retransmission,
                      korvalen_base::net::SocketAddr address, korvalen_base::task::Sender<Ssu2Packet> pkt_tx,
                      korvalen_base::task::Receiver<Ssu2Packet> pkt_rx)
      : handshake_(std::move(handshake)),
        retransmission_(std::move(retransmission)),
        address_(address),
        pkt_tx_(std::move(pkt_tx)),
        pkt_rx_(std::move(pkt_rx)) {}

  // Keeps the low 32 bits of the 64-bit draw.
  static std::uint32_t random_u32() { return static_cast<std::uint32_t>(R::random_u64()); }
  // Whole seconds, rounded down: 1,999 ms gives 1.
  static std::uint32_t now_seconds() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count());
  }
  // Takes two separate draws, the first for the packet number and the second for `padding_len` to
  // turn into a length, and then fills the padding. A runtime with a fixed random sequence gives
  // different packets if this order changes.
  static PacketEntropy draw_packet_entropy(std::size_t (*padding_len)(std::uint32_t)) {
    PacketEntropy entropy;
    entropy.pkt_num = random_u32();
    entropy.timestamp = now_seconds();
    entropy.padding.resize(padding_len(random_u32()));
    R::fill_random(entropy.padding);
    return entropy;
  }
  // The timestamp drawn with the packet is dropped, because `on_retry` stamps the SessionRequest
  // with the time at which it builds it.
  static SessionRequestEntropy draw_session_request_entropy() {
    crypto::SecretBytes<32> secret;
    R::fill_random(secret.span());
    auto packet = draw_packet_entropy(handshake_padding_len);
    return SessionRequestEntropy{crypto::EphemeralPrivateKey(secret.span()), packet.pkt_num, std::move(packet.padding)};
  }

  // Carries the ids from `handshake_`, which stay readable after the handshake is poisoned.
  PendingSsu2SessionStatus terminated() const {
    return PendingSsu2SessionStatus{
        PendingSsu2SessionStatus::SessionTerminated{handshake_.src_id(), handshake_.router_id()}};
  }

  OutboundHandshake handshake_;
  PendingRetransmission<R> retransmission_;
  korvalen_base::net::SocketAddr address_;
  korvalen_base::task::Sender<Ssu2Packet> pkt_tx_;
  // Empty once the receiver has been handed to the new session.
  std::optional<korvalen_base::task::Receiver<Ssu2Packet>> pkt_rx_;
  // Shared with the socket and its other handshakes.
  std::shared_ptr<SharedTypeLog<R>> type_log_ = SharedTypeLog<R>::create();
};

#undef KORVALEN_SSU2_OUTBOUND_FIELDS

}  // namespace korvalen_core::transport::ssu2
