/*
 * Runs the responder's side of one pending handshake: datagrams arrive through a channel, the
 * handshake object turns them into steps, and a step becomes a packet on the outgoing channel or a
 * final status. `create` and `awaiting_session_request` are the two ways in, and `poll` then does
 * the work, draining the inbox through `on_packet` before it looks at the timer. The timer starts
 * as a plain deadline and becomes a resend schedule once SessionCreated is built. On success the
 * inbox itself moves into the new session's context, so a later `poll` reports `SocketClosed`.
 */
#pragma once
// `InboundSsu2Session`: a pending inbound SSU2 handshake as a task. The socket makes it from a
// TokenRequest (which sends the Retry); it hands each datagram the socket routes to it to the
// handshake, resends SessionCreated on its schedule, and ends with one
// `PendingSsu2SessionStatus`, never carrying a router id. Every random value is drawn from the
// runtime.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/transport/ssu2/session/pending/inbound_handshake.hpp"
#include "korvalen-core/transport/ssu2/session/pending/outbound.hpp"
#include "korvalen-core/transport/ssu2/session/pending/retransmission.hpp"
#include "korvalen-core/transport/ssu2/session/pending/shared_type_log.hpp"
#include "korvalen-core/transport/ssu2/session/records.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/poll.hpp"

namespace korvalen_core::transport::ssu2 {

// Both factories take this by value and move the keys, the noise state and the channel ends out of
// it. `token_request` is only a view: `create` decrypts it in place, so its bytes must stay alive
// during that call and are changed by it.
struct InboundSsu2SessionArgs {
  korvalen_base::net::SocketAddr address;
  // Both ids are named as the remote wrote them: `dst_id` stands for this side and `src_id` for
  // the remote, so replies carry them swapped.
  std::uint64_t dst_id;
  std::uint64_t src_id;
  std::span<std::uint8_t> token_request;  // long header in the clear
  // Also the nonce with which the TokenRequest's payload is opened.
  std::uint32_t pkt_num;
  korvalen_base::task::Sender<Ssu2Packet> pkt_tx;
  korvalen_base::task::Receiver<Ssu2Packet> pkt_rx;
  std::array<std::uint8_t, 32> intro_key;
  crypto::StaticPrivateKey static_key;
  crypto::NoiseState noise;
  std::uint8_t net_id;
};

// Reads `handshake_`, so it expands only inside member functions; it is undefined again at the end
// of the header to keep it out of including files.
#define KORVALEN_SSU2_INBOUND_FIELDS KV("dst_id", handshake_.dst_id()), KV("src_id", handshake_.src_id())

template <class R>
class InboundSsu2Session {
 public:
  using Output = PendingSsu2SessionStatus;
  // Before its SessionRequest a remote gets this long, counted from its TokenRequest.
  static constexpr korvalen_base::task::Duration kSessionRequestDeadline = std::chrono::seconds(15);

  // `type_log`: the socket's limit on unsupported-type warnings (one of its own if none).
  static ErrorOr<InboundSsu2Session> create(InboundSsu2SessionArgs args,
                                            std::shared_ptr<SharedTypeLog<R>> type_log = nullptr) {
    // A TokenRequest that does not open or parse ends here with an error, before anything is
    // queued for sending.
    auto created = InboundHandshake::create(
        InboundHandshakeParams{args.address, args.dst_id, args.src_id, args.intro_key, std::move(args.static_key),
                               std::move(args.noise), args.net_id, &R::fill_random},
        args.token_request, args.pkt_num, now_seconds());
    if (!created) return err(std::move(created).error());
    // A refused send loses this Retry but not the session: if the remote repeats its TokenRequest,
    // the handshake answers with a new Retry holding the same token.
    if (auto refused = args.pkt_tx.try_send(Ssu2Packet{std::move(created->retry), args.address})) {
      KLOG_WARN(kInboundTarget, "failed to send `Retry`", KV("dst_id", args.dst_id), KV("src_id", args.src_id),
                KV("address", args.address), KV("error", channel_error_of(refused->kind)));
    }
    InboundSsu2Session session(std::move(created->handshake), args.address, std::move(args.pkt_tx),
                               std::move(args.pkt_rx));
    // A null argument leaves the log made by the member initializer in place, because `on_packet`
    // uses `type_log_` without a null check.
    if (type_log) session.type_log_ = std::move(type_log);
    return session;
  }

  // A handshake for a remote that presented a valid token of our Retry (sent by the socket
  // without state); its SessionRequest is the first datagram of its inbox. The fields of the
  // TokenRequest in `args` are not used.
  static InboundSsu2Session awaiting_session_request(InboundSsu2SessionArgs args, std::uint64_t token,
                                                     std::shared_ptr<SharedTypeLog<R>> type_log = nullptr) {
    // Nothing is sent and no error can be returned here: the handshake starts in its first state
    // with the caller's token, which the SessionRequest must repeat exactly.
    auto handshake = InboundHandshake::awaiting_session_request(
        InboundHandshakeParams{args.address, args.dst_id, args.src_id, args.intro_key, std::move(args.static_key),
                               std::move(args.noise), args.net_id, &R::fill_random},
        token);
    InboundSsu2Session session(std::move(handshake), args.address, std::move(args.pkt_tx), std::move(args.pkt_rx));
    if (type_log) session.type_log_ = std::move(type_log);
    return session;
  }

  // One datagram from the remote: nothing to report, a final status, or the error that ends the
  // handshake.
  ErrorOr<std::optional<PendingSsu2SessionStatus>> on_packet(std::vector<std::uint8_t> datagram) {
    // Held in a named local so that it lives until the function returns, past the parsing that
    // uses `type_log_`.
    const auto limited = type_log_->limit_lines();
    auto step = handshake_.on_packet(datagram, now_seconds(), type_log_->view());
    // After an error the handshake stays poisoned, so the caller must treat it as ended; `poll`
    // turns it into `SessionTerminated`.
    if (!step) return err(std::move(step).error());
    if (std::holds_alternative<InboundHandshake::Ignored>(*step)) return std::optional<PendingSsu2SessionStatus>();
    if (auto* send = std::get_if<InboundHandshake::Send>(&*step)) {
      const bool created = send->type == Ssu2MessageType::SessionCreated;
      // Replaces the 15 second wait for a SessionRequest, and must come before the next line moves
      // the packet away. A Retry leaves the timer alone, so repeated TokenRequests do not extend
      // the deadline.
      if (created) retransmission_ = PendingRetransmission<R>::new_inbound(send->packet);
      // A refused send is logged and not treated as failure: the schedule set above still holds
      // SessionCreated, and a lost Retry can be asked for again.
      if (auto refused = pkt_tx_.try_send(Ssu2Packet{std::move(send->packet), address_})) {
        const auto error = channel_error_of(refused->kind);
        if (created) {
          KLOG_WARN(kInboundTarget, "failed to send `SessionCreated`", KORVALEN_SSU2_INBOUND_FIELDS,
                    KV("address", address_), KV("error", error));
        } else {
          KLOG_WARN(kInboundTarget, "failed to send `Retry`", KV("local_dst_id", handshake_.dst_id()),
                    KV("local_src_id", handshake_.src_id()), KV("address", address_), KV("error", error));
        }
      }
      return std::optional<PendingSsu2SessionStatus>();
    }
    if (auto* complete = std::get_if<InboundHandshake::Complete>(&*step)) {
      // `poll` checks for the receiver before it calls this method, but `on_packet` is public and
      // can be called without that check.
      if (!pkt_rx_) error::invariant_failed("to exist");
      auto& keys = complete->keys;
      // `ba` holds the sending keys, the ones the first data packet was built with, and `ab` those
      // for receiving; the context takes `ab` first. Moving out of an optional would leave it
      // engaged with a moved-from receiver, hence the exchange with `nullopt`, which `poll` can
      // test for.
      Ssu2SessionContext context{address_,
                                 handshake_.src_id(),
                                 complete->remote_intro_key,
                                 complete->router_id,
                                 std::move(*std::exchange(pkt_rx_, std::nullopt)),
                                 keys.ab.cipher_key,
                                 keys.ab.header_key,
                                 keys.ba.cipher_key,
                                 keys.ba.header_key,
                                 std::nullopt,
                                 complete->confirmed_digest};
      return std::optional<PendingSsu2SessionStatus>(PendingSsu2SessionStatus{PendingSsu2SessionStatus::NewInboundSession{
          std::move(context), std::move(complete->first_data_packet), address_}});
    }
    // `Poisoned` ends up here: an earlier datagram already finished or broke the handshake.
    return std::optional<PendingSsu2SessionStatus>(terminated());
  }

  // Every queued datagram first, in arrival order; then the deadline or resend schedule.
  korvalen_base::task::Poll<PendingSsu2SessionStatus> poll(korvalen_base::task::Context& cx) {
    while (true) {
      if (!pkt_rx_) return PendingSsu2SessionStatus{PendingSsu2SessionStatus::SocketClosed{}};
      auto received = pkt_rx_->poll_recv(cx);
      if (received.is_pending()) break;
      auto packet = received.take();
      if (!packet) return PendingSsu2SessionStatus{PendingSsu2SessionStatus::SocketClosed{}};
      auto outcome = on_packet(std::move(packet->pkt));
      if (!outcome) {
        KLOG_DEBUG(kInboundTarget, "failed to handle packet", KORVALEN_SSU2_INBOUND_FIELDS,
                   KV("error", outcome.error()));
        return terminated();
      }
      if (*outcome) return std::move(**outcome);
    }
    // Reached only when the inbox has nothing ready, so a SessionConfirmed that is already queued
    // wins over a timeout or a needless resend.
    auto due = retransmission_.poll(cx);
    if (due.is_pending()) return korvalen_base::task::Pending;
    auto event = due.take();
    if (std::holds_alternative<RetransmissionTimedOut>(event)) {
      return PendingSsu2SessionStatus{PendingSsu2SessionStatus::Timeout{handshake_.dst_id(), std::nullopt}};
    }
    KLOG_TRACE(kInboundTarget, "retransmitting packet", KORVALEN_SSU2_INBOUND_FIELDS,
               KV("state", handshake_.state_text()));
    auto& resend = std::get<RetransmissionResend>(event);
    // A refused resend is only logged; the handshake goes on waiting.
    if (auto refused = pkt_tx_.try_send(Ssu2Packet{std::move(resend.packet), address_})) {
      KLOG_WARN(kInboundTarget, "failed to send packet for retransmission", KORVALEN_SSU2_INBOUND_FIELDS,
                KV("error", channel_error_of(refused->kind)));
    }
    return korvalen_base::task::Pending;
  }

  std::string state_text() const { return handshake_.state_text(); }
  // Gives 0 once the handshake has left its first state, since the token is dropped there.
  std::uint64_t token() const noexcept { return handshake_.token(); }

 private:
  InboundSsu2Session(InboundHandshake handshake, korvalen_base::net::SocketAddr address,
                     korvalen_base::task::Sender<Ssu2Packet> pkt_tx, korvalen_base::task::Receiver<Ssu2Packet> pkt_rx)
      : handshake_(std::move(handshake)),
        retransmission_(PendingRetransmission<R>::deadline(kSessionRequestDeadline)),
        address_(address),
        pkt_tx_(std::move(pkt_tx)),
        pkt_rx_(std::move(pkt_rx)) {}

  // Drops the fraction, so 1999 ms gives 1, and keeps the low 32 bits of the count, the width the
  // handshake takes for packet timestamps.
  static std::uint32_t now_seconds() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count());
  }

  PendingSsu2SessionStatus terminated() const {
    return PendingSsu2SessionStatus{PendingSsu2SessionStatus::SessionTerminated{handshake_.dst_id(), std::nullopt}};
  }

  InboundHandshake handshake_;
  PendingRetransmission<R> retransmission_;
  korvalen_base::net::SocketAddr address_;
  korvalen_base::task::Sender<Ssu2Packet> pkt_tx_;
  // Empty once the receiver has gone to the established session.
  std::optional<korvalen_base::task::Receiver<Ssu2Packet>> pkt_rx_;
  // Shared with the socket and its other handshakes.
  std::shared_ptr<SharedTypeLog<R>> type_log_ = SharedTypeLog<R>::create();
};

#undef KORVALEN_SSU2_INBOUND_FIELDS

}  // namespace korvalen_core::transport::ssu2
