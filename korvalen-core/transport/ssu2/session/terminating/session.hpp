#pragma once
// `TerminatingSsu2Session`: closes a connection whose data phase ended. It builds one
// Termination packet from the ended session's keys and next packet number, sends it, and for
// 60 seconds from its creation answers every authenticated Data packet of the peer that does
// not itself carry a Termination block with that same datagram. A peer that ended the
// connection hears "termination received"; one that answered ours that way hears nothing at
// once. It hands nothing to the subsystems and ends with (router id, peer connection id).

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/termination_reason.hpp"
#include "korvalen-core/transport/ssu2/message/block.hpp"
#include "korvalen-core/transport/ssu2/message/data_packet.hpp"
#include "korvalen-core/transport/ssu2/message/header.hpp"
#include "korvalen-core/transport/ssu2/session/records.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/poll.hpp"

namespace korvalen_core::transport::ssu2 {

inline constexpr const char* kTerminatingTarget = "korvalen::ssu2::session::terminating";

template <class R>
class TerminatingSsu2Session {
 public:
  using Output = std::pair<primitives::RouterId, std::uint64_t>;
  static constexpr korvalen_base::task::Duration kLifetime = std::chrono::seconds(60);

  static TerminatingSsu2Session create(TerminationContext context) {
    using Kind = error::TerminationReason::Kind;
    // A peer that ended the connection is told we heard it, whatever its own reason was.
    const error::TerminationReason sent_reason = context.peer_terminated ? Kind::TerminationReceived : context.reason;
    const DataKeys send_keys{context.send_k_data, context.send_k_header_2};
    DataMessageBuilder builder;
    builder.with_dst_id(context.dst_id)
        .with_pkt_num(context.pkt_num)
        .with_intro_key(HeaderKey(context.intro_key))
        .with_keys(send_keys)
        .with_termination(sent_reason, context.num_valid_pkts);
    TerminatingSsu2Session session(std::move(context), builder.build());
    if (session.reason_ != error::TerminationReason(Kind::TerminationReceived)) session.send();
    return session;
  }

  TerminatingSsu2Session(TerminatingSsu2Session&&) noexcept = default;
  TerminatingSsu2Session& operator=(TerminatingSsu2Session&&) noexcept = default;

  const std::vector<std::uint8_t>& termination_packet() const noexcept { return termination_packet_; }

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    for (auto& packet : std::exchange(unread_, {})) handle(packet.pkt);
    for (;;) {
      auto next = pkt_rx_.poll_recv(cx);
      if (next.is_pending()) break;
      auto packet = next.take();
      if (!packet) return Output(router_id_, dst_id_);
      handle(packet->pkt);
    }
    if (timer_.poll(cx).is_pending()) return korvalen_base::task::Pending;
    KLOG_INFO(kTerminatingTarget, "shutting down session", KV("router_id", router_id_), KV("dst_id", dst_id_));
    return Output(router_id_, dst_id_);
  }

 private:
  TerminatingSsu2Session(TerminationContext context, std::vector<std::uint8_t> packet)
      : termination_packet_(std::move(packet)),
        address_(context.address),
        router_id_(context.router_id),
        pkt_rx_(std::move(context.pkt_rx)),
        unread_(std::move(context.unread)),
        pkt_tx_(std::move(context.pkt_tx)),
        dst_id_(context.dst_id),
        intro_key_(context.intro_key),
        recv_keys_{context.recv_k_data, context.recv_k_header_2},
        reason_(context.reason),
        timer_(R::timer(kLifetime)) {}

  void send() {
    if (auto refused = pkt_tx_.try_send(Ssu2Packet{termination_packet_, address_})) {
      KLOG_WARN(kTerminatingTarget, "failed to send termination packet", KV("router_id", router_id_),
                KV("dst_id", dst_id_),
                KV("error", refused->kind == korvalen_base::task::SendErrorKind::Full ? error::ChannelError::Full
                                                                                      : error::ChannelError::Closed));
    }
  }

  void handle(std::vector<std::uint8_t>& datagram) {
    auto answer = carries_no_termination(datagram);
    if (!answer) {
      KLOG_DEBUG(kTerminatingTarget, "failed to handle packet", KV("router_id", router_id_), KV("dst_id", dst_id_),
                 KV("error", answer.error()));
      return;
    }
    if (*answer) send();
  }

  // Whether an authenticated Data packet without a Termination block arrived.
  ErrorOr<bool> carries_no_termination(std::vector<std::uint8_t>& datagram) {
    auto reader = HeaderReader::create(datagram, HeaderKey(intro_key_));
    if (!reader) return err(std::move(reader).error());
    auto kind = reader->parse(recv_keys_.header_key.span(), &unsupported_type_log_, started_.elapsed());
    if (!kind) return err(std::move(kind).error());
    const auto* data = kind->template get<HeaderKind::Data>();
    if (data == nullptr) {
      KLOG_TRACE(kTerminatingTarget, "invalid message, expected `Data`", KV("router_id", router_id_),
                 KV("dst_id", dst_id_), KV("kind", kind->debug()));
      return err(Error(error::Ssu2Error::UnexpectedMessage{}));
    }
    if (datagram.size() < kShortHeaderLen + crypto::chachapoly::kTagSize) {
      return err(Error(error::Ssu2Error::NotEnoughBytes{}));
    }
    const auto bytes = std::span<std::uint8_t>(datagram);
    auto cipher = crypto::chachapoly::ChaChaPoly::with_nonce(recv_keys_.cipher_key.span(), data->pkt_num);
    if (!cipher.decrypt_with_ad_in_place(bytes.first(kShortHeaderLen), bytes.subspan(kShortHeaderLen))) {
      return err(Error(error::Ssu2Error::Chacha{}));
    }
    auto blocks = Block::parse_multiple(
        bytes.subspan(kShortHeaderLen, bytes.size() - kShortHeaderLen - crypto::chachapoly::kTagSize));
    if (!blocks) return err(Error(error::Ssu2Error::Malformed{}));
    for (const auto& block : *blocks) {
      if (block.template is<Block::Termination>()) return false;
    }
    return true;
  }

  std::vector<std::uint8_t> termination_packet_;
  korvalen_base::net::SocketAddr address_;
  primitives::RouterId router_id_;
  korvalen_base::task::Receiver<Ssu2Packet> pkt_rx_;
  // Taken from the inbox by the ended session and not handled by it.
  std::vector<Ssu2Packet> unread_;
  korvalen_base::task::Sender<Ssu2Packet> pkt_tx_;
  std::uint64_t dst_id_;
  std::array<std::uint8_t, 32> intro_key_;
  DataKeys recv_keys_;
  error::TerminationReason reason_;
  typename R::Timer timer_;
  typename R::Instant started_ = R::now();
  korvalen_base::log::RateLimit unsupported_type_log_;
};

}  // namespace korvalen_core::transport::ssu2
