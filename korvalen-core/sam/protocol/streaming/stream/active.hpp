#pragma once
// ActiveStream: one established streaming connection, joining one client TCP socket to one
// remote destination. It reads the client socket and sends what it reads as data packets within
// a send window, resends what stays unacknowledged (on a new routing path each round), puts the
// remote's packets in order, acknowledges them after 200 ms, writes them to the client and
// carries out the CLOSE handshake. It runs as a task of its own; its poll completes with the
// stream's `recv_stream_id` once the stream is over.
//
// What a remote or a slow client can make it hold is bounded: at most 1 MiB waits for the
// client (in order, out of order and being written), a payload beyond that is dropped
// unacknowledged as if lost (the lowest missing one excepted while nothing else waits, so that
// what waits out of order can drain), and
// acknowledgements ask the remote to hold off while more than 512 KiB waits. Copies of data
// already received are dropped. A remote that stops acknowledging ends the stream after eight
// resend rounds.
//
// A resend round halves the window and resends at most the halved window; from there the
// window grows by one per window of acknowledged packets, and once the remote answers the round
// the next one follows at the newly measured timeout. A burst that overflows a tunnel hop's
// queue so shrinks until it fits, instead of losing the same tail every 9 s.
//
// Each direction ends on its own, as a TCP connection's do. The client's end of data (a
// half-close) sends our CLOSE while what the remote still sends goes on to the client; the
// remote's CLOSE, once everything before it has been written, shuts down the client socket's
// write half, while what the client still writes goes on to the remote. The stream is over when
// both CLOSEs are through and the client has all its data, or when the client socket fails.
// A stream that ends any other way (given up, reset by the remote, dropped by its manager, or
// with data the client has not taken) resets the client socket, so that the client reads an
// error rather than a clean end after part of the data.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/rate_limit.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/poll.hpp"
#include "korvalen-base/task/time.hpp"
#include "korvalen-base/task/waker.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/destination/local/events.hpp"
#include "korvalen-core/destination/routing_path/handle.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/error/streaming_error.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/builder.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/packet.hpp"
#include "korvalen-core/sam/protocol/streaming/stream/types.hpp"

namespace korvalen_core::sam::protocol::streaming {

inline constexpr const char* kActiveStreamLogTarget = "korvalen::streaming::active";

namespace active {
using namespace std::chrono_literals;
inline constexpr std::size_t kReadBufferLen = 65'535;
inline constexpr std::size_t kMaxPayloadLen = 1'812;
inline constexpr std::size_t kMaxWindow = 128;
inline constexpr std::size_t kFastGrowthLimit = 64;
inline constexpr auto kInitialRtt = std::chrono::milliseconds(8'000);
inline constexpr auto kInitialRto = std::chrono::milliseconds(9'000);
inline constexpr auto kAckDelay = std::chrono::milliseconds(200);
inline constexpr std::uint32_t kLookAhead = 513;
inline constexpr std::size_t kChokeMissing = 255;
inline constexpr std::uint16_t kChokeDelayMs = 60'001;
// What may wait for the client, and from what on acknowledgements ask the remote to hold off.
inline constexpr std::size_t kMaxHeldBytes = 1024 * 1024;
inline constexpr std::size_t kChokeHeldBytes = 512 * 1024;
// Resend rounds in a row without an acknowledgement after which the remote counts as gone.
inline constexpr std::uint32_t kMaxSilentRounds = 8;
// How long a stream whose two CLOSEs are through waits for its client to take the data.
inline constexpr auto kRemoteCloseLinger = std::chrono::seconds(60);
}  // namespace active

#define KV_STREAM \
  KV("local", local_), KV("remote", remote_), KV("recv_id", recv_stream_id_), KV("send_id", send_stream_id_)

template <class R>
class ActiveStream {
 public:
  using TcpStream = typename R::TcpStream;
  using Timer = typename R::Timer;
  using Instant = typename R::Instant;
  using Duration = korvalen_base::task::Duration;
  using Handle = destination::routing_path::RoutingPathHandle<R>;
  using StreamResult = korvalen_core::Result<void, error::StreamingError>;

  struct SentPacket {
    std::vector<std::uint8_t> packet;
    Instant sent;
    std::uint32_t seq_nro = 0;
  };
  struct Idle {};
  struct Ready {
    std::size_t len = 0;
  };
  struct Closed {};
  using ReadState = std::variant<Idle, Ready, Closed>;
  struct GetMessage {};
  struct WriteMessage {
    std::vector<std::uint8_t> message;
    std::size_t offset = 0;
  };
  struct SocketClosed {};
  struct Poisoned {};
  using WriteState = std::variant<GetMessage, WriteMessage, SocketClosed, Poisoned>;

  ActiveStream(TcpStream socket, std::optional<std::vector<std::uint8_t>> preamble, StreamContext context,
               StreamKind kind, Handle routing)
      : socket_(std::move(socket)),
        local_(std::move(context.local)),
        remote_(std::move(context.remote)),
        destination_(std::move(context.destination)),
        signing_key_(std::move(context.signing_key)),
        recv_stream_id_(context.recv_stream_id),
        commands_(std::move(context.commands)),
        manager_(std::move(context.manager)),
        routing_(std::move(routing)),
        created_(R::now()),
        read_buffer_(active::kReadBufferLen, 0) {
    std::vector<std::uint8_t> initial = preamble ? std::move(*preamble) : std::vector<std::uint8_t>();
    if (auto* inbound = std::get_if<StreamKind::Inbound>(&kind.value)) {
      send_stream_id_ = draw_stream_id();
      initial.insert(initial.end(), inbound->payload.begin(), inbound->payload.end());
      send_syn();
    } else if (auto* waiting = std::get_if<StreamKind::InboundPending>(&kind.value)) {
      send_stream_id_ = waiting->send_stream_id;
      highest_received_ = waiting->highest_received;
      std::size_t joined = 0;
      for (const auto& payload : waiting->payloads) {
        initial.insert(initial.end(), payload.begin(), payload.end());
        joined += payload.size();
      }
      KLOG_TRACE(kActiveStreamLogTarget, "initialize state from pending connection", KV("local", local_),
                 KV("remote", remote_), KV("send_stream_id", send_stream_id_), KV("recv_stream_id", recv_stream_id_),
                 KV("pending_payload_len", joined));
    } else {
      auto& outbound = std::get<StreamKind::Outbound>(kind.value);
      send_stream_id_ = outbound.send_stream_id;
      src_port_ = outbound.src_port;
      dst_port_ = outbound.dst_port;
      initial.insert(initial.end(), outbound.payload.begin(), outbound.payload.end());
    }
    if (!initial.empty()) write_state_ = WriteMessage{std::move(initial), 0};
  }

  ActiveStream(ActiveStream&&) = default;
  ActiveStream& operator=(ActiveStream&&) = delete;
  ~ActiveStream() {
    if (!clean_end_) socket_.reset();  // a moved-from socket ignores it
  }

  // Ready with `recv_stream_id` once the stream is over.
  korvalen_base::task::Poll<std::uint32_t> poll(korvalen_base::task::Context& cx) {
    auto over = poll_stream(cx);
    if (over.is_ready() && !clean_end_) {
      // Once per stream: the client socket is reset when the stream is dropped.
      KLOG_DEBUG(kActiveStreamLogTarget, "stream ended before its data was through, resetting client socket",
                 KV_STREAM, KV("held", held_bytes()), KV("num_unacked", unacked_.size()),
                 KV("num_pending", pending_.size()));
    }
    return over;
  }

  // One packet from the remote.
  StreamResult on_packet(std::span<const std::uint8_t> bytes) {
    using E = error::StreamingError;
    const auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count();
    auto parsed = Packet::parse(bytes, static_cast<std::uint64_t>(now_seconds));
    if (!parsed) return err(E(E::Malformed{}));
    const Packet& packet = *parsed;
    if (packet.flags.synchronize()) {
      if (auto suppressed = syn_log_.admit(created_.elapsed())) {
        KLOG_WARN(kActiveStreamLogTarget, "received `SYN` to an active session", KV_STREAM,
                  KV("suppressed", *suppressed));
      }
      send_syn();
    }
    if (packet.flags.reset()) {
      KLOG_DEBUG(kActiveStreamLogTarget, "stream reset", KV_STREAM);
      return err(E(E::Closed{}));
    }
    if (packet.flags.close()) {
      KLOG_DEBUG(kActiveStreamLogTarget, "remote sent `CLOSE`", KV_STREAM, KV("payload_len", packet.payload.size()));
      close_received_ = true;
      arm_ack_timer();
    }
    if (!packet.flags.no_ack()) handle_acks(packet);
    // A CLOSE takes a sequence number of its own, which the acknowledgement must cover.
    if (!packet.payload.empty() || (packet.flags.close() && packet.seq_nro != 0)) {
      if (!place(packet.seq_nro, packet.payload)) return err(E(E::SequenceNumberTooHigh{}));
    }
    if (close_sent_ && unacked_.empty() && pending_.empty() &&
        (std::holds_alternative<SocketClosed>(write_state_) || (close_received_ && client_has_everything()))) {
      // The remote's CLOSE that completes the stream is acknowledged before it ends.
      if (packet.flags.close() && packet.seq_nro != 0) send_ack();
      KLOG_TRACE(kActiveStreamLogTarget, "shutting down stream", KV_STREAM);
      clean_end_ = true;
      return err(E(E::Closed{}));
    }
    return {};
  }

  // Sends our CLOSE, once; callers have stopped reading the client socket.
  void shutdown() {
    if (close_sent_) return;
    KLOG_INFO(kActiveStreamLogTarget, "shutdown stream", KV_STREAM, KV("num_pending", pending_.size()),
              KV("num_unacked", unacked_.size()));
    close_sent_ = true;
    const std::uint32_t seq = next_seq_nro_++;
    PacketBuilder builder;
    builder.with_send_stream_id(recv_stream_id_)
        .with_recv_stream_id(send_stream_id_)
        .with_seq_nro(seq)
        .with_close()
        .with_from_included(destination_)
        .with_signature();
    // Like every packet that acknowledges, the CLOSE names what is still missing: its
    // acknowledgement would otherwise cover the gaps, and the remote would never resend them.
    add_receive_state(builder);
    auto close = builder.build_and_sign(signing_key_);
    if (window_size_ > unacked_.size()) {
      auto refused = hand_off(close);
      auto& into = refused ? pending_ : unacked_;
      into.insert_or_assign(seq, SentPacket{std::move(close), R::now(), seq});
      arm_resend_timer();
    } else {
      KLOG_INFO(kActiveStreamLogTarget, "postponing `CLOSE`, send window is full", KV_STREAM, KV("wnd", window_size_));
      pending_.insert_or_assign(seq, SentPacket{std::move(close), R::now(), seq});
    }
  }

  // For tests and the stream's owner.
  std::uint32_t recv_stream_id() const noexcept { return recv_stream_id_; }
  std::uint32_t send_stream_id() const noexcept { return send_stream_id_; }
  std::size_t window_size() const noexcept { return window_size_; }
  std::size_t num_unacked() const noexcept { return unacked_.size(); }
  std::size_t num_pending() const noexcept { return pending_.size(); }
  std::uint32_t next_seq_nro() const noexcept { return next_seq_nro_; }
  std::uint32_t highest_received() const noexcept { return highest_received_; }
  const std::set<std::uint32_t>& missing() const noexcept { return missing_; }
  std::optional<Duration> rtt() const noexcept { return rtt_sampled_ ? std::optional<Duration>(rtt_) : std::nullopt; }
  std::optional<Duration> rto() const noexcept { return rto_; }
  bool close_sent() const noexcept { return close_sent_; }
  bool close_received() const noexcept { return close_received_; }
  bool socket_closed() const noexcept { return std::holds_alternative<SocketClosed>(write_state_); }
  // Bytes waiting for the client: in order, out of order and in the message being written.
  std::size_t held_bytes() const noexcept {
    std::size_t held = to_client_bytes_ + out_of_order_bytes_;
    if (const auto* m = std::get_if<WriteMessage>(&write_state_)) held += m->message.size() - m->offset;
    return held;
  }
  // Everything the stream holds for either direction.
  std::size_t buffered_bytes() const noexcept {
    std::size_t total = held_bytes();
    for (const auto& [seq, p] : unacked_) total += p.packet.size();
    for (const auto& [seq, p] : pending_) total += p.packet.size();
    return total;
  }

 private:
  // One pass of the poll order; ready once a step has ended the stream.
  korvalen_base::task::Poll<std::uint32_t> poll_stream(korvalen_base::task::Context& cx) {
    if (routing_.poll_events(cx).is_ready()) {
      KLOG_DEBUG(kActiveStreamLogTarget, "routing path handle exited", KV_STREAM);
      return recv_stream_id_;
    }
    if (poll_commands_and_writes(cx)) return recv_stream_id_;
    poll_remote_end(cx);
    if (poll_reads(cx) || poll_resend_timer(cx) || poll_ack_timer(cx)) {
      return recv_stream_id_;
    }
    return korvalen_base::task::Pending;
  }

  std::uint32_t draw_stream_id() {
    for (;;) {
      const auto id = static_cast<std::uint32_t>(R::random_u64());
      if (id != 0) return id;
    }
  }

  destination::MessageTarget route() {
    if (auto path = routing_.routing_path()) return destination::MessageTarget::routing_path(std::move(*path));
    return destination::MessageTarget::destination(remote_);
  }

  // Offers the packet to the manager queue without waiting; the refusal, if any.
  std::optional<korvalen_base::task::TrySendError<OutboundPacket>> hand_off(const std::vector<std::uint8_t>& bytes) {
    return hand_off_on(route(), bytes);
  }
  std::optional<korvalen_base::task::TrySendError<OutboundPacket>> hand_off_on(destination::MessageTarget target,
                                                                               const std::vector<std::uint8_t>& bytes) {
    return manager_.try_send(OutboundPacket{std::move(target), bytes, src_port_, dst_port_});
  }

  static const char* send_error_text(const korvalen_base::task::TrySendError<OutboundPacket>& e) {
    return e.is_full() ? "channel full" : "channel closed";
  }

  void send_syn() {
    auto syn = PacketBuilder()
                   .with_send_stream_id(recv_stream_id_)
                   .with_recv_stream_id(send_stream_id_)
                   .with_synchronize()
                   .with_from_included(destination_)
                   .with_signature()
                   .build_and_sign(signing_key_);
    if (auto refused = hand_off(syn)) {
      KLOG_TRACE(kActiveStreamLogTarget, "failed to send packet", KV_STREAM, KV("error", send_error_text(*refused)));
    }
  }

  // ---- timers ----

  Duration current_rto() const noexcept { return rto_ ? *rto_ : Duration(active::kInitialRto); }
  // The resend timer runs a millisecond past the timeout, so that the packet that armed it is
  // overdue when it fires.
  static Timer resend_timer(Duration rto) { return R::timer(rto + std::chrono::milliseconds(1)); }
  void arm_resend_timer() {
    if (!resend_timer_) resend_timer_.emplace(resend_timer(current_rto()));
  }
  void arm_ack_timer() {
    if (!ack_timer_) ack_timer_.emplace(R::timer(active::kAckDelay));
  }

  // ---- commands and writes to the client (poll step 2); true when the stream is over ----

  bool poll_commands_and_writes(korvalen_base::task::Context& cx) {
    for (;;) {
      WriteState state = std::exchange(write_state_, Poisoned{});
      if (std::holds_alternative<GetMessage>(state)) {
        auto received = commands_.poll_recv(cx);
        if (received.is_pending()) {
          if (to_client_.empty()) {
            write_state_ = GetMessage{};
            return false;
          }
          write_state_ = take_front();
          continue;
        }
        auto command = received.take();
        if (!command) return true;
        if (std::holds_alternative<ActiveStreamCommand::ShutDown>(command->value)) {
          enter_socket_closed();
          shutdown();
          continue;
        }
        write_state_ = GetMessage{};
        auto handled = on_packet(std::get<ActiveStreamCommand::Packet>(command->value).packet);
        if (!handled && ends_stream(handled.error())) return true;
        if (!handled) log_failed_packet(handled.error());
        if (std::holds_alternative<GetMessage>(write_state_) && !to_client_.empty()) write_state_ = take_front();
        continue;
      }
      if (auto* writing = std::get_if<WriteMessage>(&state)) {
        const auto rest = std::span<const std::uint8_t>(writing->message).subspan(writing->offset);
        auto written = socket_.poll_write(cx, rest);
        if (written.is_pending()) {
          write_state_ = std::move(state);
          // The remote's packets are still taken while the client is slow: acknowledgements of
          // what we sent keep coming in, and what arrives waits within the bound on held data.
          if (poll_commands_while_writing(cx)) return true;
          if (std::holds_alternative<WriteMessage>(write_state_)) return false;
          continue;
        }
        auto n = written.take();
        if (n.ok() && *n > 0) {
          writing->offset += *n;
          write_state_ = writing->offset == writing->message.size() ? WriteState(GetMessage{}) : std::move(state);
          continue;
        }
        enter_socket_closed();
        shutdown();
        continue;
      }
      if (std::holds_alternative<SocketClosed>(state)) {
        write_state_ = SocketClosed{};
        auto received = commands_.poll_recv(cx);
        if (received.is_pending()) return false;
        auto command = received.take();
        if (!command) return true;
        if (std::holds_alternative<ActiveStreamCommand::ShutDown>(command->value)) {
          read_state_ = Closed{};
          continue;
        }
        auto handled = on_packet(std::get<ActiveStreamCommand::Packet>(command->value).packet);
        if (!handled && ends_stream(handled.error())) return true;
        if (!handled) log_failed_packet(handled.error());
        continue;
      }
      KLOG_WARN(kActiveStreamLogTarget, "write state is poisoned", KV_STREAM);
      return true;
    }
  }

  // Takes commands while a write to the client waits for room; true when the stream is over.
  bool poll_commands_while_writing(korvalen_base::task::Context& cx) {
    while (std::holds_alternative<WriteMessage>(write_state_)) {
      auto received = commands_.poll_recv(cx);
      if (received.is_pending()) return false;
      auto command = received.take();
      if (!command) return true;
      if (std::holds_alternative<ActiveStreamCommand::ShutDown>(command->value)) {
        enter_socket_closed();
        shutdown();
        return false;
      }
      auto handled = on_packet(std::get<ActiveStreamCommand::Packet>(command->value).packet);
      if (!handled && ends_stream(handled.error())) return true;
      if (!handled) log_failed_packet(handled.error());
    }
    return false;
  }

  static bool ends_stream(const error::StreamingError& e) {
    return e.is<error::StreamingError::Closed>() || e.is<error::StreamingError::SequenceNumberTooHigh>();
  }

  void log_failed_packet(const error::StreamingError& e) {
    if (auto suppressed = failed_packet_log_.admit(created_.elapsed())) {
      KLOG_DEBUG(kActiveStreamLogTarget, "failed to handle packet", KV_STREAM, KV("error", e),
                 KV("suppressed", *suppressed));
    }
  }

  WriteState take_front() {
    auto message = std::move(to_client_.front());
    to_client_.pop_front();
    to_client_bytes_ -= message.size();
    return WriteMessage{std::move(message), 0};
  }

  // Nothing is written to the client any more; what waited for it goes.
  void enter_socket_closed() {
    write_state_ = SocketClosed{};
    read_state_ = Closed{};
    to_client_.clear();
    to_client_bytes_ = 0;
    for (auto& [seq, payload] : out_of_order_) std::vector<std::uint8_t>().swap(payload);
    out_of_order_bytes_ = 0;
  }

  // ---- reading the client and sending (poll step 3) ----

  bool poll_reads(korvalen_base::task::Context& cx) {
    for (;;) {
      if (const auto* ready = std::get_if<Ready>(&read_state_)) {
        const std::size_t len = ready->len;
        read_state_ = Idle{};
        send_data(std::span<const std::uint8_t>(read_buffer_).first(len));
        continue;
      }
      if (!pending_.empty()) {
        const std::size_t room = window_size_ > unacked_.size() ? window_size_ - unacked_.size() : 0;
        if (room == 0) return false;
        KLOG_INFO(kActiveStreamLogTarget, "send pending packets", KV_STREAM, KV("window_size", window_size_),
                  KV("num_unacked", unacked_.size()), KV("num_pending", pending_.size()));
        if (!send_pending(room)) return false;  // the queue refused them all; try again later
        continue;
      }
      if (std::holds_alternative<Closed>(read_state_)) return false;
      auto read = socket_.poll_read(cx, read_buffer_);
      if (read.is_pending()) return false;
      auto n = read.take();
      if (n.ok() && *n > 0) {
        read_state_ = Ready{*n};
        continue;
      }
      // The client's end of data ends our direction only; a failed read ends both.
      if (n.ok()) {
        read_state_ = Closed{};
      } else {
        enter_socket_closed();
      }
      shutdown();
    }
  }

  // Everything the remote sent before its CLOSE has been written to the client.
  bool client_has_everything() const noexcept {
    return missing_.empty() && to_client_.empty() && std::holds_alternative<GetMessage>(write_state_);
  }

  // After the remote's CLOSE and the last of its data, the client reads the end of the stream.
  void poll_remote_end(korvalen_base::task::Context& cx) {
    if (!close_received_ || client_write_shut_ || !client_has_everything()) return;
    if (socket_.poll_close(cx).is_pending()) return;
    client_write_shut_ = true;
  }

  // The acknowledgement, NACKs and requested delay that every packet we send carries. With more
  // missing than one packet can NACK, the acknowledgement stops short of the first missing one
  // left out: the remote takes every number it covers and does not NACK as delivered, and would
  // never send those again.
  void add_receive_state(PacketBuilder& builder) const {
    std::uint32_t through = highest_received_;
    if (!missing_.empty()) {
      std::vector<std::uint32_t> nacks;
      auto it = missing_.begin();
      for (; it != missing_.end() && nacks.size() < kMaxNacks; ++it) nacks.push_back(*it);
      if (it != missing_.end()) through = *it - 1;
      builder.with_nacks(std::move(nacks));
    }
    builder.with_ack_through(through);
    if (missing_.size() >= active::kChokeMissing || held_bytes() > active::kChokeHeldBytes) {
      builder.with_delay_requested(active::kChokeDelayMs);
    }
  }

  void send_data(std::span<const std::uint8_t> data) {
    const auto now = R::now();
    std::size_t built = 0;
    for (std::size_t at = 0; at < data.size(); at += active::kMaxPayloadLen) {
      const auto chunk = data.subspan(at, std::min(active::kMaxPayloadLen, data.size() - at));
      const std::uint32_t seq = next_seq_nro_++;
      PacketBuilder builder;
      builder.with_send_stream_id(recv_stream_id_)
          .with_recv_stream_id(send_stream_id_)
          .with_seq_nro(seq)
          .with_payload(chunk);
      add_receive_state(builder);
      SentPacket sent{builder.build(), now, seq};
      ++built;
      if (unacked_.size() < window_size_ && !hand_off(sent.packet)) {
        unacked_.emplace(seq, std::move(sent));
      } else {
        pending_.emplace(seq, std::move(sent));
      }
    }
    KLOG_TRACE(kActiveStreamLogTarget, "send packets", KV_STREAM, KV("num_packets", built),
               KV("windows_size", window_size_));
    arm_resend_timer();
  }

  // True when at least one pending packet went out.
  bool send_pending(std::size_t room) {
    bool sent_any = false;
    std::vector<std::uint32_t> chosen;
    for (auto it = pending_.begin(); it != pending_.end() && chosen.size() < room; ++it) chosen.push_back(it->first);
    for (const auto seq : chosen) {
      auto node = pending_.extract(seq);
      if (hand_off(node.mapped().packet)) {
        pending_.insert(std::move(node));
        continue;
      }
      node.mapped().sent = R::now();
      unacked_.insert(std::move(node));
      sent_any = true;
    }
    if (sent_any) arm_resend_timer();
    return sent_any;
  }

  // ---- acknowledgements ----

  static std::int64_t whole_ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

  void handle_acks(const Packet& packet) {
    KLOG_TRACE(kActiveStreamLogTarget, "handle acks", KV_STREAM, KV("ack_through", packet.ack_through),
               KV("nacks", packet.nacks.size()), KV("unacked", unacked_.size()), KV("pending", pending_.size()),
               KV("seq", next_seq_nro_ - 1), KV("rtt", whole_ms(rtt_)), KV("rto", whole_ms(current_rto())),
               KV("wnd", window_size_));
    if (packet.ack_through > next_seq_nro_) {
      if (auto suppressed = unexpected_ack_log_.admit(created_.elapsed())) {
        KLOG_WARN(kActiveStreamLogTarget, "unexpected ack", KV_STREAM, KV("ack_through", packet.ack_through),
                  KV("next_seq_nro", next_seq_nro_), KV("suppressed", *suppressed));
      }
      return;
    }
    // The remote answers: it has not vanished.
    silent_rounds_ = 0;
    const bool first_sample_after_round = !rto_ && ceiling_ != 0;
    for (auto it = unacked_.begin(); it != unacked_.end() && it->first <= packet.ack_through;) {
      if (packet.nacks.contains(it->first)) {
        ++it;
        continue;
      }
      const auto sample = whole_ms(it->second.sent.elapsed());
      const auto rtt = rtt_sampled_ ? static_cast<std::int64_t>(0.875 * static_cast<double>(whole_ms(rtt_)) +
                                                                0.125 * static_cast<double>(sample))
                                    : sample;
      rtt_ = std::chrono::milliseconds(std::max<std::int64_t>(rtt, 0));
      rtt_sampled_ = true;
      update_rto(rtt_, it->second.sent.elapsed());
      grow_window();
      it = unacked_.erase(it);
    }
    // The first round trip measured since the last resend round: the resend timer, armed with
    // the initial timeout by that round, is brought forward to the measured one, so that what
    // the round could not resend follows one round trip later rather than 9 s later.
    if (first_sample_after_round && rto_ && resend_timer_) resend_timer_.emplace(resend_timer(*rto_));
  }

  // Per acknowledged packet. Up to the window a resend round left, if any, it doubles while
  // below 64 and grows by one while below 128; from there on it grows by one per window of
  // acknowledged packets, so that a window that lost a burst climbs back slowly.
  void grow_window() {
    if (window_size_ >= active::kMaxWindow) return;
    if (ceiling_ != 0 && window_size_ >= ceiling_) {
      if (++acked_at_ceiling_ >= window_size_) {
        acked_at_ceiling_ = 0;
        ++window_size_;
      }
      return;
    }
    window_size_ = window_size_ < active::kFastGrowthLimit ? window_size_ * 2 : window_size_ + 1;
    if (ceiling_ != 0) window_size_ = std::min(window_size_, ceiling_);
  }

  void update_rto(Duration rtt, Duration elapsed) {
    const auto rtt_ms = static_cast<double>(whole_ms(rtt));
    if (!rto_) {
      rto_ = 2 * rtt;
      rttvar_ = rtt / 2;
      return;
    }
    const auto sample = static_cast<double>(whole_ms(elapsed));
    const auto var =
        static_cast<std::int64_t>(0.75 * static_cast<double>(whole_ms(rttvar_)) + 0.25 * std::abs(rtt_ms - sample));
    rttvar_ = std::chrono::milliseconds(std::max<std::int64_t>(var, 0));
    const auto rto = static_cast<std::int64_t>(rtt_ms + 4.0 * static_cast<double>(whole_ms(rttvar_)));
    rto_ = std::chrono::milliseconds(std::max<std::int64_t>(rto, 0));
  }

  // ---- the resend timer (poll step 4); true when the remote counts as gone ----

  bool poll_resend_timer(korvalen_base::task::Context& cx) {
    while (resend_timer_ && resend_timer_->poll(cx).is_ready()) {
      resend_timer_.reset();
      if (unacked_.empty()) return false;
      const Duration rto = current_rto();
      // A round means loss: the window halves, and the round resends no more than the halved
      // window, so that bursts that overflow a queue on the way shrink until they fit instead
      // of losing the same tail every round.
      const std::size_t shrunk = std::max<std::size_t>(window_size_ / 2, 1);
      std::vector<std::uint32_t> overdue;
      for (const auto& [seq, sent] : unacked_) {
        if (overdue.size() >= shrunk || sent.sent.elapsed() <= rto) break;
        overdue.push_back(seq);
      }
      if (overdue.empty()) {
        resend_timer_.emplace(resend_timer(rto));
        continue;
      }
      if (++silent_rounds_ > active::kMaxSilentRounds) {
        KLOG_DEBUG(kActiveStreamLogTarget, "remote stopped acknowledging, closing stream", KV_STREAM,
                   KV("rounds", active::kMaxSilentRounds));
        return true;
      }
      auto path = routing_.mark_failing();
      if (!path) {
        KLOG_DEBUG(kActiveStreamLogTarget, "no routing path, cannot resend packets", KV_STREAM);
        resend_timer_.emplace(resend_timer(rto));
        continue;
      }
      KLOG_DEBUG(kActiveStreamLogTarget, "routing path recreated", KV_STREAM, KV("inbound", path->inbound),
                 KV("outbound", path->outbound));
      rtt_ = active::kInitialRtt;
      rtt_sampled_ = false;
      rto_.reset();
      for (const auto seq : overdue) {
        auto& sent = unacked_.at(seq);
        sent.sent = R::now();
        KLOG_TRACE(kActiveStreamLogTarget, "resend packet", KV_STREAM, KV("seq_nro", seq));
        // A full or closed manager queue refuses every packet of the round, and each round comes
        // again while the remote stays silent: logged once per interval.
        if (auto refused = hand_off_on(destination::MessageTarget::routing_path(*path), sent.packet)) {
          if (auto suppressed = send_failure_log_.admit(created_.elapsed())) {
            KLOG_WARN(kActiveStreamLogTarget, "failed to send packet", KV_STREAM, KV("error", send_error_text(*refused)),
                      KV("suppressed", *suppressed));
          }
        }
      }
      resend_timer_.emplace(resend_timer(active::kInitialRto));
      window_size_ = shrunk;
      ceiling_ = shrunk;
      acked_at_ceiling_ = 0;
    }
    return false;
  }

  // ---- receiving ----

  void deliver(std::vector<std::uint8_t> payload) {
    if (payload.empty() || std::holds_alternative<SocketClosed>(write_state_)) return;
    to_client_bytes_ += payload.size();
    to_client_.push_back(std::move(payload));
  }

  void store_out_of_order(std::uint32_t seq, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> kept;
    if (!std::holds_alternative<SocketClosed>(write_state_)) kept.assign(payload.begin(), payload.end());
    out_of_order_bytes_ += kept.size();
    auto [it, inserted] = out_of_order_.try_emplace(seq, std::move(kept));
    if (!inserted) {
      out_of_order_bytes_ -= it->second.size();
      it->second = std::move(kept);
    }
  }

  std::vector<std::uint8_t> take_out_of_order(std::map<std::uint32_t, std::vector<std::uint8_t>>::iterator it) {
    auto payload = std::move(it->second);
    out_of_order_bytes_ -= payload.size();
    out_of_order_.erase(it);
    return payload;
  }

  // Places a payload by its sequence number; false when it is too far ahead.
  bool place(std::uint32_t seq, std::span<const std::uint8_t> payload) {
    const std::uint32_t expected = highest_received_ + 1;
    if (seq > expected && seq - highest_received_ > active::kLookAhead) {
      if (auto suppressed = too_far_log_.admit(created_.elapsed())) {
        KLOG_WARN(kActiveStreamLogTarget, "packet is too far in the future", KV_STREAM, KV("seq_nro", seq),
                  KV("next_seq_nro", expected), KV("suppressed", *suppressed));
      }
      return false;
    }
    const bool awaited = missing_.count(seq) != 0;
    if (seq < expected && !awaited) {
      // A copy of what was delivered or stored already; the acknowledgement tells the remote.
      KLOG_TRACE(kActiveStreamLogTarget, "dropping duplicate packet", KV_STREAM, KV("seq_nro", seq));
      arm_ack_timer();
      return true;
    }
    const bool lowest_missing = awaited && seq == *missing_.begin();
    // Beyond the bound only the lowest missing payload is taken, and only while nothing else
    // waits for the client: it releases what waits out of order, which could not drain otherwise.
    const bool unblocks = lowest_missing && to_client_.empty() && !std::holds_alternative<WriteMessage>(write_state_);
    if (!unblocks && !payload.empty() && held_bytes() + payload.size() > active::kMaxHeldBytes) {
      // As if lost: not acknowledged, the remote sends it again later.
      KLOG_TRACE(kActiveStreamLogTarget, "client is behind, dropping packet", KV_STREAM, KV("seq_nro", seq));
      arm_ack_timer();
      return true;
    }
    if (seq == expected) {
      missing_.erase(seq);
      if (missing_.empty()) {
        deliver(std::vector<std::uint8_t>(payload.begin(), payload.end()));
      } else {
        store_out_of_order(seq, payload);
      }
      highest_received_ = seq;
    } else if (seq > expected) {
      KLOG_TRACE(kActiveStreamLogTarget, "received out-of-order packet", KV_STREAM, KV("seq_nro", seq),
                 KV("expected", expected));
      for (std::uint32_t n = expected; n < seq; ++n) {
        if (out_of_order_.count(n) != 0) continue;
        KLOG_TRACE(kActiveStreamLogTarget, "marking packet as missing", KV_STREAM, KV("seq_nro", n));
        missing_.insert(n);
      }
      store_out_of_order(seq, payload);
      missing_.erase(seq);
      highest_received_ = seq;
    } else if (lowest_missing) {
      missing_.erase(seq);
      deliver(std::vector<std::uint8_t>(payload.begin(), payload.end()));
      for (std::uint32_t next = seq + 1;; ++next) {
        auto it = out_of_order_.find(next);
        if (it == out_of_order_.end()) break;
        deliver(take_out_of_order(it));
      }
    } else {
      missing_.erase(seq);
      store_out_of_order(seq, payload);
    }
    arm_ack_timer();
    return true;
  }

  // ---- the ack timer and the end after the remote's CLOSE (poll step 5) ----

  void send_ack() {
    PacketBuilder builder;
    builder.with_send_stream_id(recv_stream_id_)
        .with_recv_stream_id(send_stream_id_)
        .with_seq_nro(0);
    add_receive_state(builder);
    if (auto refused = hand_off(builder.build())) {
      KLOG_TRACE(kActiveStreamLogTarget, "failed to send packet", KV_STREAM, KV("error", send_error_text(*refused)));
    }
    // With nothing missing the acknowledgement covers the remote's CLOSE.
    if (close_received_ && missing_.empty()) close_answered_ = true;
  }

  bool poll_ack_timer(korvalen_base::task::Context& cx) {
    if (ack_timer_ && ack_timer_->poll(cx).is_ready()) {
      ack_timer_.reset();
      send_ack();
    }
    // Both directions have ended once an acknowledgement of ours has covered the remote's CLOSE
    // and the remote has acknowledged ours with everything before it, in either order.
    if (!linger_timer_ && close_answered_ && close_sent_ && unacked_.empty() && pending_.empty()) {
      linger_timer_.emplace(R::timer(active::kRemoteCloseLinger));
    }
    if (!linger_timer_) return false;
    // Both CLOSEs are through: the stream ends once the client has all its data; when the client
    // has not taken it within the linger time, the data is lost and the end is no clean one.
    if (std::holds_alternative<SocketClosed>(write_state_) ||
        (std::holds_alternative<GetMessage>(write_state_) && to_client_.empty())) {
      clean_end_ = true;
      return true;
    }
    return linger_timer_->poll(cx).is_ready();
  }

  TcpStream socket_;
  primitives::DestinationId local_;
  primitives::DestinationId remote_;
  primitives::Destination destination_;
  crypto::SigningPrivateKey signing_key_;
  std::uint32_t recv_stream_id_ = 0;
  std::uint32_t send_stream_id_ = 0;
  std::uint16_t src_port_ = 0;
  std::uint16_t dst_port_ = 0;
  korvalen_base::task::Receiver<ActiveStreamCommand> commands_;
  korvalen_base::task::Sender<OutboundPacket> manager_;
  Handle routing_;
  Instant created_;

  std::uint32_t next_seq_nro_ = 1;
  std::map<std::uint32_t, SentPacket> unacked_;
  std::map<std::uint32_t, SentPacket> pending_;
  std::size_t window_size_ = 1;
  Duration rtt_ = active::kInitialRtt;
  bool rtt_sampled_ = false;
  std::optional<Duration> rto_;
  Duration rttvar_{0};
  std::optional<Timer> resend_timer_;
  std::uint32_t silent_rounds_ = 0;
  // The window the last resend round left (0: no round yet), and the packets acknowledged since the
  // window last grew beyond it.
  std::size_t ceiling_ = 0;
  std::size_t acked_at_ceiling_ = 0;

  std::uint32_t highest_received_ = 0;
  std::set<std::uint32_t> missing_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> out_of_order_;
  std::size_t out_of_order_bytes_ = 0;
  std::deque<std::vector<std::uint8_t>> to_client_;
  std::size_t to_client_bytes_ = 0;
  std::optional<Timer> ack_timer_;
  std::optional<Timer> linger_timer_;

  std::vector<std::uint8_t> read_buffer_;
  ReadState read_state_ = Idle{};
  WriteState write_state_ = GetMessage{};
  bool close_sent_ = false;
  bool close_received_ = false;
  bool client_write_shut_ = false;
  bool close_answered_ = false;  // an acknowledgement that covers the remote's CLOSE has gone out
  // The stream ended as it should: both directions through and the client has all its data.
  bool clean_end_ = false;

  korvalen_base::log::RateLimit syn_log_;
  korvalen_base::log::RateLimit unexpected_ack_log_;
  korvalen_base::log::RateLimit too_far_log_;
  korvalen_base::log::RateLimit failed_packet_log_;
  korvalen_base::log::RateLimit send_failure_log_;
};

#undef KV_STREAM

}  // namespace korvalen_core::sam::protocol::streaming
