#pragma once
// Ssu2Socket: the SSU2 transport's one UDP socket and its registry of sessions. It routes every
// received datagram to a session's inbox by destination connection id, answers a TokenRequest
// to an unknown id with a Retry and starts an inbound handshake for a SessionRequest that
// presents its token, starts outbound handshakes on connect, holds negotiated sessions until
// the transport manager accepts or rejects them, runs the data-phase and closing tasks, and
// writes the datagrams that all sessions hand to its outgoing channel.
//
// A source that has not proved its address (by echoing the token of our Retry) gets one Retry
// per TokenRequest, no larger than the request (or than the shortest Retry, 64 bytes, for a
// request shorter still), and nothing else; the token is a MAC of its address
// (retry_token.hpp), so a TokenRequest leaves no state. Pending inbound handshakes are bounded
// per source address and in all; when all are taken, the oldest gives its place to the
// newcomer. Every registry entry goes when its session ends: a failed, timed-out or evicted
// handshake, a dropped negotiated session, or the end of the closing exchange.

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/crypto/noise.hpp"
#include "korvalen-core/crypto/recent_keys.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-core/router_context/router_context.hpp"
#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/transport/ntcp2/address_scope.hpp"
#include "korvalen-core/transport/ssu2/limits.hpp"
#include "korvalen-core/transport/ssu2/message/header.hpp"
#include "korvalen-core/transport/ssu2/message/keys.hpp"
#include "korvalen-core/transport/ssu2/message/router_keys.hpp"
#include "korvalen-core/transport/ssu2/session/pending/inbound.hpp"
#include "korvalen-core/transport/ssu2/session/pending/outbound.hpp"
#include "korvalen-core/transport/ssu2/session/pending/retry_token.hpp"
#include "korvalen-core/transport/ssu2/session/packet_buffers.hpp"
#include "korvalen-core/transport/ssu2/session/records.hpp"
#include "korvalen-core/transport/ssu2/socket/log_limiter.hpp"
#include "korvalen-core/transport/ssu2/socket/receive_masks.hpp"
#include "korvalen-core/transport/ssu2/socket/session_tasks.hpp"
#include "korvalen-core/transport/ssu2/socket/tagged_task.hpp"
#include "korvalen-core/transport/metrics.hpp"
#include "korvalen-base/log/limited.hpp"
#include "korvalen-core/transport/transport_event.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/datagram.hpp"

namespace korvalen_core::transport::ssu2 {

inline constexpr const char* kSocketTarget = "korvalen::ssu2::socket";
inline constexpr std::size_t kReadBufferLen = 2048;
// Datagrams read, and written, per system call.
inline constexpr std::size_t kReadBatch = 32;
inline constexpr std::size_t kWriteBatch = 64;
inline constexpr std::size_t kOutgoingCapacity = 8192;
inline constexpr std::size_t kInboxCapacity = 256;
// Ephemeral keys of admitted SessionRequests kept against replays, for two token windows.
inline constexpr std::size_t kRememberedSessionRequests = 8192;

template <class R>
class Ssu2Socket {
 public:
  using Event = std::optional<TransportEvent>;
  using Poll = korvalen_base::task::Poll<Event>;

  Ssu2Socket(typename R::UdpSocket socket, crypto::StaticPrivateKey static_key, std::array<std::uint8_t, 32> intro_key,
             subsystem::SubsystemHandle subsystems, router_context::RouterContext<R> router, bool allow_local,
             Ssu2Limits limits = {})
      : socket_(std::move(socket)),
        read_batch_(std::max<std::size_t>(1, std::min(kReadBatch, limits.receive_budget)), kReadBufferLen),
        intro_key_(intro_key),
        static_key_(std::move(static_key)),
        subsystems_(std::move(subsystems)),
        router_(std::move(router)),
        allow_local_(allow_local),
        limits_(limits),
        tokens_(&R::fill_random),
        session_request_keys_(kRememberedSessionRequests, 2 * std::chrono::seconds(RetryTokens::kWindowSecs),
                              &R::fill_random) {
    auto [tx, rx] = korvalen_base::task::channel<Ssu2Packet>(kOutgoingCapacity);
    pkt_tx_ = std::move(tx);
    pkt_rx_ = std::move(rx);
  }

  Poll poll_next(korvalen_base::task::Context& cx) {
    if (closed_) return Event();
    // Events found by connect between two polls (refused dials).
    if (!ready_events_.empty()) {
      auto event = std::move(ready_events_.front());
      ready_events_.pop_front();
      return Event(std::move(event));
    }

    // 1. Receive, a batch per system call, within the budget (rounded up to whole batches); the
    // rest waits for the next poll, which we ask for.
    bool budget_spent = false;
    for (std::size_t handled = 0;;) {
      if (handled >= limits_.receive_budget) {
        budget_spent = true;
        break;
      }
      auto received = socket_.poll_recv_batch(cx, read_batch_);
      if (received.is_pending()) break;
      if (!received->has_value()) {
        KLOG_WARN(kSocketTarget, "socket closed");
        closed_ = true;
        return Event();
      }
      receive_masks(read_batch_, intro_key_, receive_masks_);
      for (std::size_t i = 0; i < read_batch_.size(); ++i) {
        const auto from = read_batch_.sender(i);
        korvalen_base::log::LimitScope limited(datagram_lines_, log_.elapsed());
        if (auto error = handle_datagram(read_batch_.bytes(i), from, receive_masks_[i])) {
          KLOG_DEBUG(kSocketTarget, "failed to handle packet", KV("from", from), KV("error", *error));
        }
      }
      handled += std::max<std::size_t>(1, read_batch_.size());
    }

    // 2. Ended data-phase sessions: the closing exchange starts, the manager learns of it.
    for (;;) {
      auto ended = active_sessions_.poll_next(cx);
      if (ended.is_pending()) break;
      if (!ended->has_value()) continue;  // cancelled
      auto end = std::move(**ended);
      auto reason = error::TerminationReason(error::TerminationReason::Kind::Unspecified);
      if (end.output) {
        reason = end.output->reason;
        start_terminating(end.tag.local_id, std::move(*end.output));
      } else {
        sessions_.erase(end.tag.local_id);
      }
      return Event(TransportEvent{TransportEvent::ConnectionClosed{end.tag.router_id, reason}});
    }

    // Ended closing exchanges free their connection ids.
    for (;;) {
      auto ended = terminating_sessions_.poll_next(cx);
      if (ended.is_pending()) break;
      if (ended->has_value()) sessions_.erase(ended->value().tag);
    }

    // 3. Handshakes that ended.
    for (;;) {
      auto finished = pending_sessions_.poll_next(cx);
      if (finished.is_pending()) break;
      if (!finished->has_value()) continue;
      if (auto event = on_pending_end(std::move(**finished))) return Event(std::move(*event));
    }

    // 4. The sessions' datagrams, while the write queue has room.
    auto write_room = [&] {
      return write_buffer_.size() < limits_.write_queue_capacity && write_bytes_ < limits_.write_queue_bytes;
    };
    while (write_room()) {
      auto taken = pkt_rx_.poll_recv_each(cx, limits_.write_queue_capacity, [&](Ssu2Packet&& packet) {
        queue_write(std::move(packet));
        return write_room();
      });
      if (taken.is_pending() || *taken == 0) break;
    }

    // 5. Write.
    write(cx);

    // 6.
    buffers_.flush();
    waker_.register_waker(cx.waker());
    if (budget_spent) cx.waker().wake();
    return korvalen_base::task::Pending;
  }

  void connect(primitives::RouterInfo router_info) {
    const auto router_id = router_info.identity.id();
    auto target = dial_target(router_info);
    if (!target) {
      refuse_dial(router_id);
      return;
    }
    const auto src_id = R::random_u64();
    const auto dst_id = R::random_u64();
    KLOG_DEBUG(kSocketTarget, "establish outbound session", KV("router_id", router_id), KV("src_id", src_id),
               KV("dst_id", dst_id), KV("address", target->address));
    auto [inbox_tx, inbox_rx] = korvalen_base::task::channel<Ssu2Packet>(kInboxCapacity);
    sessions_.insert_or_assign(src_id, std::move(inbox_tx));
    pending_outbound_.insert_or_assign(target->address, Dial{target->intro_key, src_id});
    auto session = OutboundSsu2Session<R>::create(OutboundSsu2SessionArgs{
        router_id, target->address, dst_id, src_id, initial_noise_state(target->static_key), static_key_,
        target->static_key, target->intro_key, intro_key_, *router_.router_info(), router_.net_id(), pkt_tx_,
        std::move(inbox_rx)},
        type_log_);
    pending_sessions_.push(Tagged<PendingTag, OutboundSsu2Session<R>>(
        PendingTag{src_id, router_id, target->address, std::nullopt}, std::move(session)));
    router_.metrics_handle().counter(metrics::kOutboundConnectionsCount).increment(1);
    waker_.take().wake();
  }

  void accept(const primitives::RouterId& router_id) {
    auto it = unvalidated_sessions_.find(router_id);
    if (it == unvalidated_sessions_.end()) {
      KLOG_WARN(kSocketTarget, "non-existent unvalidated session accepted", KV("router_id", router_id));
      return;
    }
    auto negotiated = std::move(it->second);
    unvalidated_sessions_.erase(it);
    KLOG_TRACE(kSocketTarget, "session accepted", KV("router_id", router_id));
    auto task = make_active_session<R>(std::move(negotiated.context), pkt_tx_, subsystems_);
    active_sessions_.push(Tagged<ActiveTag, decltype(task)>(ActiveTag{negotiated.local_id, router_id}, std::move(task)));
    waker_.take().wake();
  }

  // The peer is told at once (ConnectionLimits) instead of sending into a dropped session.
  void reject(const primitives::RouterId& router_id) {
    auto it = unvalidated_sessions_.find(router_id);
    if (it == unvalidated_sessions_.end()) {
      KLOG_WARN(kSocketTarget, "non-existent unvalidated session rejected", KV("router_id", router_id));
      return;
    }
    auto negotiated = std::move(it->second);
    unvalidated_sessions_.erase(it);
    KLOG_DEBUG(kSocketTarget, "session rejected", KV("router_id", router_id));
    router_.metrics_handle().counter(metrics::kRejectedConnectionsCount).increment(1);
    start_terminating(negotiated.local_id, termination_of(std::move(negotiated.context),
                                                          error::TerminationReason::Kind::ConnectionLimits));
    waker_.take().wake();
  }

  // What the tests and the transport look at.
  std::size_t num_sessions() const noexcept { return sessions_.size(); }
  std::size_t num_pending_inbound() const noexcept { return pending_inbound_; }
  std::size_t num_pending_outbound() const noexcept { return pending_outbound_.size(); }
  std::size_t num_unvalidated() const noexcept { return unvalidated_sessions_.size(); }
  std::size_t num_tasks() const { return pending_sessions_.len() + active_sessions_.len() + terminating_sessions_.len(); }
  std::uint64_t refused_session_requests() const noexcept { return refused_session_requests_; }
  std::uint64_t evicted_handshakes() const noexcept { return evicted_handshakes_; }
  // Lines held back of those that parsing a received datagram writes.
  std::uint64_t suppressed_datagram_lines() const noexcept { return datagram_lines_.total_suppressed(); }
  std::uint64_t dropped_writes() const noexcept { return dropped_writes_; }
  std::size_t queued_writes() const noexcept { return write_buffer_.size(); }
  std::size_t queued_write_bytes() const noexcept { return write_bytes_; }

 private:
  struct PendingTag {
    std::uint64_t local_id;
    std::optional<primitives::RouterId> router_id;  // outbound only
    std::optional<korvalen_base::net::SocketAddr> dialled;
    std::optional<korvalen_base::net::IpAddr> source;  // inbound only: the slot it holds
    std::uint64_t generation = 0;                      // inbound only: which holder of the id
  };
  // The slot of a pending inbound handshake, under its connection id. An evicted one has none.
  struct InboundSlot {
    korvalen_base::net::IpAddr source;
    std::uint64_t generation;
  };
  struct ActiveTag {
    std::uint64_t local_id;
    primitives::RouterId router_id;
  };
  struct Dial {
    std::array<std::uint8_t, 32> intro_key;
    std::uint64_t src_id;
  };
  struct Negotiated {
    Ssu2SessionContext context;
    std::uint64_t local_id;
  };
  struct DialTarget {
    korvalen_base::net::SocketAddr address;
    std::array<std::uint8_t, 32> intro_key;
    crypto::StaticPublicKey static_key;
  };
  struct SendPacket {
    Ssu2Packet packet;
  };

  using PendingEnd = TaskEnd<PendingTag, PendingSsu2SessionStatus>;
  using ActiveEnd = TaskEnd<ActiveTag, TerminationContext>;
  using TerminatingEnd = TaskEnd<std::uint64_t, std::pair<primitives::RouterId, std::uint64_t>>;

  // One IPv4 address, or one IPv6 /64.
  static korvalen_base::net::IpAddr source_of(const korvalen_base::net::IpAddr& ip) {
    if (ip.is_v4()) return ip;
    auto bytes = ip.bytes();
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    return korvalen_base::net::IpAddr::v6(bytes);
  }

  // The socket is IPv4-only; local addresses only with allow_local.
  std::optional<DialTarget> dial_target(const primitives::RouterInfo& info) const {
    const auto address = info.addresses.find(primitives::TransportKind::Ssu2);
    if (address == info.addresses.end() || !address->second.socket_address) return std::nullopt;
    const auto intro_key = ssu2_intro_key(info);
    const auto static_key = ssu2_static_key(info);
    if (!intro_key || !static_key) return std::nullopt;
    const auto& target = *address->second.socket_address;
    if (!target.ip().is_v4() || target.port() == 0) return std::nullopt;
    if (!allow_local_ && !ntcp2::is_global(target.ip())) return std::nullopt;
    return DialTarget{target, *intro_key, crypto::StaticPublicKey(*static_key)};
  }

  void refuse_dial(const primitives::RouterId& router_id) {
    KLOG_DEBUG(kSocketTarget, "cannot dial router over ssu2", KV("router_id", router_id));
    report_failure(router_id);
    ready_events_.push_back(TransportEvent{TransportEvent::ConnectionFailure{router_id}});
    waker_.take().wake();
  }

  void report_failure(const primitives::RouterId& router_id) {
    R::spawn(subsystems_.report_connection_failure(router_id));
  }

  // Nothing, or the error of this datagram.
  // `first_mask`: the mask of its bytes 0-7 under our intro key (receive_masks).
  std::optional<error::Ssu2Error> handle_datagram(std::span<std::uint8_t> datagram,
                                                  const korvalen_base::net::SocketAddr& from,
                                                  const HeaderMask& first_mask) {
    // A Retry or SessionCreated of a router we dial is protected with its intro key; reading it
    // with ours changes bytes, so such a datagram is read from a copy.
    const auto dial = pending_outbound_.find(from);
    if (dial != pending_outbound_.end()) pristine_.assign(datagram.begin(), datagram.end());
    auto reader = HeaderReader::create(datagram, intro_key_);
    if (!reader) return error::Ssu2Error::NotEnoughBytes{};
    const auto dst_id = reader->dst_id(first_mask);
    if (auto found = sessions_.find(dst_id); found != sessions_.end()) return forward(found->second, datagram, from);

    // A SessionRequest goes to its handshake as it came (bytes 8 and up protected).
    unparsed_.assign(datagram.begin(), datagram.end());
    auto kind = reader->parse(intro_key_, type_log_->view());
    if (kind) {
      if (const auto* request = kind->template get<HeaderKind::TokenRequest>()) {
        return answer_token_request(datagram, from, dst_id, *request);
      }
      if (const auto* request = kind->template get<HeaderKind::SessionRequest>();
          request != nullptr && tokens_.check(from, request->token, now_seconds())) {
        return start_inbound(from, dst_id, *request);
      }
    }
    // From a dialled address any other kind may be its router's (one in 128 of them parses
    // under our key by chance).
    if (dial != pending_outbound_.end()) {
      std::copy(pristine_.begin(), pristine_.end(), datagram.begin());
      auto remote = HeaderReader::create(datagram, dial->second.intro_key);
      const auto id = remote->dst_id();
      if (auto found = sessions_.find(id); found != sessions_.end()) return forward(found->second, datagram, from);
      if (auto suppressed = log_.admit(Ssu2LogKind::NoAssociatedSession)) {
        KLOG_WARN(kSocketTarget, "pending connection found but no associated session", KV("address", from),
                  KV("suppressed", *suppressed));
      }
      return std::nullopt;
    }
    if (!kind) {
      KLOG_TRACE(kSocketTarget, "unrecognized message type", KV("message_type", datagram[12]));
      return error::Ssu2Error::Malformed{};
    }
    if (auto suppressed = log_.admit(Ssu2LogKind::UnableToHandle)) {
      KLOG_WARN(kSocketTarget, "unable to handle message", KV("kind", kind->debug()), KV("suppressed", *suppressed));
    }
    return std::nullopt;
  }

  std::optional<error::Ssu2Error> forward(korvalen_base::task::Sender<Ssu2Packet>& inbox,
                                          std::span<const std::uint8_t> datagram,
                                          const korvalen_base::net::SocketAddr& from) {
    auto copy = buffers_.next();
    copy.assign(datagram.begin(), datagram.end());
    auto refused = inbox.try_send(Ssu2Packet{std::move(copy), from});
    if (!refused) return std::nullopt;
    buffers_.recycle(std::move(refused->value.pkt));
    return error::Ssu2Error(channel_error_of(refused->kind));
  }

  static std::uint32_t now_seconds() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count());
  }

  // The Retry goes out at once; it is never longer than the request, unless the request is
  // shorter than the Retry without padding, so a forged source address gains next to nothing
  // by the reflection.
  std::optional<error::Ssu2Error> answer_token_request(std::span<std::uint8_t> datagram,
                                                       const korvalen_base::net::SocketAddr& from, std::uint64_t dst_id,
                                                       const HeaderKind::TokenRequest& request) {
    if (auto failed = open_token_request(intro_key_, dst_id, request.src_id, datagram, request.pkt_num)) {
      if (const auto* ssu2 = std::get_if<Error::Ssu2>(&failed->value())) return ssu2->error;
      return error::Ssu2Error::Malformed{};
    }
    const auto now = now_seconds();
    const auto token = tokens_.issue(from, now);
    KLOG_TRACE(kInboundTarget, "handle `TokenRequest`", KV("dst_id", dst_id), KV("src_id", request.src_id),
               KV("pkt_num", request.pkt_num), KV("token", token));
    auto retry = build_retry(RetryFields{from, request.src_id, dst_id, token, intro_key_, router_.net_id()},
                             &R::fill_random, now, datagram.size());
    if (write_buffer_.size() >= limits_.write_queue_capacity || write_bytes_ >= limits_.write_queue_bytes) {
      ++dropped_writes_;
      return std::nullopt;
    }
    queue_write(Ssu2Packet{std::move(retry), from});
    return std::nullopt;
  }

  // A SessionRequest with a valid token to an unknown id: a pending handshake, which reads it
  // from its inbox first.
  std::optional<error::Ssu2Error> start_inbound(const korvalen_base::net::SocketAddr& from, std::uint64_t dst_id,
                                                const HeaderKind::SessionRequest& request) {
    const auto source = source_of(from.ip());
    if (auto held = pending_by_source_.find(source);
        held != pending_by_source_.end() && held->second >= limits_.max_pending_inbound_per_source) {
      ++refused_session_requests_;
      if (auto suppressed = log_.admit(Ssu2LogKind::SourceLimit)) {
        KLOG_WARN(kSocketTarget, "too many pending inbound ssu2 handshakes from one address, session request dropped",
                  KV("address", from), KV("limit", limits_.max_pending_inbound_per_source),
                  KV("suppressed", *suppressed));
      }
      return std::nullopt;
    }
    if (pending_inbound_ >= limits_.max_pending_inbound && !evict_oldest_inbound()) {
      ++refused_session_requests_;
      if (auto suppressed = log_.admit(Ssu2LogKind::PendingInboundLimit)) {
        KLOG_WARN(kSocketTarget, "too many pending inbound ssu2 handshakes, session request dropped",
                  KV("address", from), KV("limit", limits_.max_pending_inbound), KV("suppressed", *suppressed));
      }
      return std::nullopt;
    }
    // A token stays good for its window, so a SessionRequest sent again (or replayed from its
    // sender's address) could start a second handshake: its ephemeral key is remembered as long.
    if (!session_request_keys_.record(request.ephemeral_key, R::time_since_epoch())) {
      ++refused_session_requests_;
      return std::nullopt;
    }
    auto [inbox_tx, inbox_rx] = korvalen_base::task::channel<Ssu2Packet>(kInboxCapacity);
    (void)inbox_tx.try_send(Ssu2Packet{unparsed_, from});
    auto session = InboundSsu2Session<R>::awaiting_session_request(
        InboundSsu2SessionArgs{from, dst_id, request.src_id, {}, 0, pkt_tx_, std::move(inbox_rx), intro_key_,
                               static_key_, initial_noise_state(static_key_.public_key()), router_.net_id()},
        request.token, type_log_);
    ++pending_by_source_[source];
    ++pending_inbound_;
    const auto generation = ++generations_;
    inbound_slots_.insert_or_assign(dst_id, InboundSlot{source, generation});
    remember_inbound(dst_id, generation);
    sessions_.insert_or_assign(dst_id, std::move(inbox_tx));
    pending_sessions_.push(Tagged<PendingTag, InboundSsu2Session<R>>(
        PendingTag{dst_id, std::nullopt, std::nullopt, source, generation}, std::move(session)));
    router_.metrics_handle().counter(metrics::kInboundConnectionsCount).increment(1);
    return std::nullopt;
  }

  // The oldest pending inbound handshake (waiting for its SessionConfirmed) gives its slot back
  // at once: its inbox closes, so its task ends at its next poll.
  bool evict_oldest_inbound() {
    while (!inbound_order_.empty()) {
      const auto [id, generation] = inbound_order_.front();
      inbound_order_.pop_front();
      auto it = inbound_slots_.find(id);
      if (it == inbound_slots_.end() || it->second.generation != generation) continue;
      release_inbound_slot(it->second.source);
      inbound_slots_.erase(it);
      sessions_.erase(id);
      ++evicted_handshakes_;
      return true;
    }
    return false;
  }

  // Kept in arrival order; entries of ended handshakes are pruned so that the list stays within
  // a few times the limit.
  void remember_inbound(std::uint64_t id, std::uint64_t generation) {
    inbound_order_.emplace_back(id, generation);
    if (inbound_order_.size() > 2 * limits_.max_pending_inbound + 16) {
      std::erase_if(inbound_order_, [this](const std::pair<std::uint64_t, std::uint64_t>& entry) {
        auto it = inbound_slots_.find(entry.first);
        return it == inbound_slots_.end() || it->second.generation != entry.second;
      });
    }
  }

  void release_inbound_slot(const korvalen_base::net::IpAddr& source) {
    --pending_inbound_;
    auto it = pending_by_source_.find(source);
    if (it != pending_by_source_.end() && --it->second == 0) pending_by_source_.erase(it);
  }

  // The event this handshake's end yields, if any.
  std::optional<TransportEvent> on_pending_end(PendingEnd end) {
    const auto& tag = end.tag;
    if (tag.source) {
      // An evicted handshake gave its slot and its id back already; whatever it reached, it ends.
      auto slot = inbound_slots_.find(tag.local_id);
      if (slot == inbound_slots_.end() || slot->second.generation != tag.generation) return std::nullopt;
      release_inbound_slot(*tag.source);
      inbound_slots_.erase(slot);
    }
    if (tag.dialled) {
      auto dial = pending_outbound_.find(*tag.dialled);
      if (dial != pending_outbound_.end() && dial->second.src_id == tag.local_id) pending_outbound_.erase(dial);
    }
    if (!end.output) return handshake_failed(tag);
    auto& status = end.output->value;
    if (auto* inbound = std::get_if<PendingSsu2SessionStatus::NewInboundSession>(&status)) {
      const auto router_id = inbound->context.router_id;
      KLOG_TRACE(kSocketTarget, "inbound session negotiated", KV("router_id", router_id));
      queue_write(Ssu2Packet{std::move(inbound->pkt), inbound->target});
      hold_negotiated(router_id, Negotiated{std::move(inbound->context), tag.local_id});
      return TransportEvent{TransportEvent::ConnectionEstablished{Direction::Inbound, router_id}};
    }
    if (auto* outbound = std::get_if<PendingSsu2SessionStatus::NewOutboundSession>(&status)) {
      const auto router_id = outbound->context.router_id;
      KLOG_TRACE(kSocketTarget, "outbound session negotiated", KV("router_id", router_id));
      hold_negotiated(router_id, Negotiated{std::move(outbound->context), tag.local_id});
      return TransportEvent{TransportEvent::ConnectionEstablished{Direction::Outbound, router_id}};
    }
    if (auto* terminated = std::get_if<PendingSsu2SessionStatus::SessionTerminated>(&status)) {
      if (terminated->router_id) {
        KLOG_DEBUG(kSocketTarget, "pending outbound session terminated", KV("router_id", *terminated->router_id),
                   KV("connection_id", terminated->connection_id));
      } else {
        KLOG_DEBUG(kSocketTarget, "pending inbound session terminated", KV("connection_id", terminated->connection_id));
      }
      return handshake_failed(tag);
    }
    if (auto* timeout = std::get_if<PendingSsu2SessionStatus::Timeout>(&status)) {
      if (timeout->router_id) {
        KLOG_DEBUG(kSocketTarget, "pending outbound session timed out", KV("router_id", *timeout->router_id),
                   KV("connection_id", timeout->connection_id));
      } else {
        KLOG_DEBUG(kSocketTarget, "pending inbound session timed out", KV("connection_id", timeout->connection_id));
      }
      return handshake_failed(tag);
    }
    // SocketClosed: its inbox went away (its id was taken over); only this handshake ends.
    return handshake_failed(tag);
  }

  std::optional<TransportEvent> handshake_failed(const PendingTag& tag) {
    sessions_.erase(tag.local_id);
    if (!tag.router_id) return std::nullopt;
    report_failure(*tag.router_id);
    return TransportEvent{TransportEvent::ConnectionFailure{*tag.router_id}};
  }

  // A second negotiated session of a router replaces the first, whose id is freed.
  void hold_negotiated(const primitives::RouterId& router_id, Negotiated negotiated) {
    auto it = unvalidated_sessions_.find(router_id);
    if (it != unvalidated_sessions_.end()) {
      if (it->second.local_id != negotiated.local_id) sessions_.erase(it->second.local_id);
      it->second = std::move(negotiated);
      return;
    }
    unvalidated_sessions_.emplace(router_id, std::move(negotiated));
  }

  TerminationContext termination_of(Ssu2SessionContext context, error::TerminationReason reason) {
    // The number is above every one the data phase could have used: no nonce is used twice.
    return TerminationContext{.address = context.address,
                              .router_id = context.router_id,
                              .pkt_rx = std::move(context.pkt_rx),
                              .pkt_tx = pkt_tx_,
                              .dst_id = context.dst_id,
                              .intro_key = context.intro_key,
                              .recv_k_data = context.recv_k_data,
                              .recv_k_header_2 = context.recv_k_header_2,
                              .send_k_data = context.send_k_data,
                              .send_k_header_2 = context.send_k_header_2,
                              .pkt_num = kTerminationPktNum,
                              .reason = reason};
  }

  void start_terminating(std::uint64_t local_id, TerminationContext context) {
    auto task = make_terminating_session<R>(std::move(context));
    terminating_sessions_.push(Tagged<std::uint64_t, decltype(task)>(local_id, std::move(task)));
  }

  void queue_write(Ssu2Packet packet) {
    write_bytes_ += packet.pkt.size();
    write_buffer_.push_back(std::move(packet));
  }

  void pop_write() {
    write_bytes_ -= write_buffer_.front().pkt.size();
    buffers_.recycle(std::move(write_buffer_.front().pkt));
    write_buffer_.pop_front();
  }

  // Datagrams leave in queue order, a batch per system call; while the kernel's buffer is full
  // they wait (and the sessions' sends are refused once the queue is full). One the socket
  // refuses (an address it cannot reach) is dropped.
  void write(korvalen_base::task::Context& cx) {
    while (!write_buffer_.empty()) {
      const std::size_t count = std::min(write_buffer_.size(), outgoing_.size());
      for (std::size_t i = 0; i < count; ++i) {
        outgoing_[i] = korvalen_base::net::OutgoingDatagram{write_buffer_[i].pkt, write_buffer_[i].address};
      }
      auto sent = socket_.poll_send_batch(cx, std::span(outgoing_).first(count));
      if (sent.is_pending()) return;
      if (!sent->has_value()) {
        ++dropped_writes_;
        KLOG_DEBUG(kSocketTarget, "failed to send datagram", KV("address", write_buffer_.front().address),
                   KV("len", write_buffer_.front().pkt.size()));
        pop_write();
        continue;
      }
      for (std::size_t i = 0; i < std::max<std::size_t>(1, **sent) && !write_buffer_.empty(); ++i) pop_write();
    }
  }

  typename R::UdpSocket socket_;
  korvalen_base::net::DatagramBatch read_batch_;
  // The destination-id masks of the datagrams in read_batch_.
  std::vector<HeaderMask> receive_masks_;
  std::vector<std::uint8_t> pristine_;
  std::array<std::uint8_t, 32> intro_key_;
  crypto::StaticPrivateKey static_key_;
  subsystem::SubsystemHandle subsystems_;
  router_context::RouterContext<R> router_;
  bool allow_local_;
  Ssu2Limits limits_;

  std::unordered_map<std::uint64_t, korvalen_base::task::Sender<Ssu2Packet>> sessions_;
  std::map<korvalen_base::net::SocketAddr, Dial> pending_outbound_;
  std::unordered_map<primitives::RouterId, Negotiated> unvalidated_sessions_;
  typename R::template JoinSet<PendingEnd> pending_sessions_;
  typename R::template JoinSet<ActiveEnd> active_sessions_;
  typename R::template JoinSet<TerminatingEnd> terminating_sessions_;
  std::size_t pending_inbound_ = 0;
  std::map<korvalen_base::net::IpAddr, std::size_t> pending_by_source_;
  std::unordered_map<std::uint64_t, InboundSlot> inbound_slots_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> inbound_order_;
  std::uint64_t generations_ = 0;
  RetryTokens tokens_;
  crypto::RecentKeys session_request_keys_;
  std::vector<std::uint8_t> unparsed_;

  korvalen_base::task::Sender<Ssu2Packet> pkt_tx_;
  korvalen_base::task::Receiver<Ssu2Packet> pkt_rx_;
  std::deque<Ssu2Packet> write_buffer_;
  std::size_t write_bytes_ = 0;
  std::array<korvalen_base::net::OutgoingDatagram, kWriteBatch> outgoing_{};
  // Received datagrams are copied into these; sent ones come back here.
  PacketBufferCache buffers_;
  std::deque<TransportEvent> ready_events_;
  korvalen_base::task::WakerSlot waker_;
  Ssu2LogLimiter<R> log_;
  // Shared with the handshakes, each of which would otherwise log once before it ends.
  std::shared_ptr<SharedTypeLog<R>> type_log_ = SharedTypeLog<R>::create();
  std::uint64_t refused_session_requests_ = 0;
  std::uint64_t evicted_handshakes_ = 0;
  // The limits of what the parsers below the receive step log about a datagram.
  korvalen_base::log::LineLimits datagram_lines_;
  std::uint64_t dropped_writes_ = 0;
  bool closed_ = false;
};

}  // namespace korvalen_core::transport::ssu2
