#pragma once
// Ntcp2Session: the data phase of one NTCP2 connection. Each poll drains the socket (frames of a
// masked 2-byte length and a sealed run of blocks), then writes queued outbound messages (one
// I2NP block per frame), then folds the byte count into the shared counter on the event tick,
// then checks the idle deadline. It ends with a TerminationReason; nothing is ever sent to end it.
//
// Data path: each read fills the session's receive buffer (none until the first bytes arrive,
// small until the session carries traffic, then room for a whole frame) with as many frames as
// are waiting;
// they are parsed out of it in order, and the messages of all frames read in one poll (up to
// kBatchLimit) go to the subsystems as one batch, before anything that ends the session; the
// batch's lists come from the session's BatchPool and return to it. Queued outbound messages are
// sealed one frame each, in channel order, straight from the message into one send buffer
// (nothing copied or zeroed first) and leave in one write of up to kCoalesceBytes and a frame
// (kWriteBytes for short frames).
// A sealed message's buffer is kept in the session's MessageBufferCache, and received payloads
// are copied into kept buffers; what the session holds goes back to the shared pool at the end
// of each poll.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/error/termination_reason.hpp"
#include "korvalen-core/events/event_handle.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/transport/direction.hpp"
#include "korvalen-core/transport/ntcp2/frame_codec.hpp"
#include "korvalen-core/transport/ntcp2/key_context.hpp"
#include "korvalen-core/transport/ntcp2/log_limiter.hpp"
#include "korvalen-core/transport/ntcp2/message_block.hpp"
#include "korvalen-core/transport/message_buffers.hpp"
#include "korvalen-core/transport/ntcp2/role.hpp"
#include "korvalen-core/transport/ntcp2/send_buffer.hpp"
#include "korvalen-core/transport/ntcp2/termination_code.hpp"
#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/channel.hpp"

namespace korvalen_core::transport::ntcp2 {

inline constexpr std::string_view kActiveTarget = "korvalen::ntcp2::active";
inline constexpr std::size_t kSessionChannelCapacity = subsystem::kNtcp2SessionChannelCapacity;
// Malformed frames are logged at most this often per session.
inline constexpr korvalen_base::task::Duration kMalformedLogInterval = std::chrono::seconds(10);
// Room for one frame of the greatest length with its length bytes.
inline constexpr std::size_t kReadBufferLen = 2 + kMaxFrameLen;
// A session starts with a receive buffer this long and grows it to kReadBufferLen once a frame
// does not fit or a read fills it: a session that carries little (or ends soon after its
// handshake) never takes, touches and frees the whole buffer.
inline constexpr std::size_t kFirstReadBufferLen = 4096;
// The kernel hands at most 64 KiB to the device as one segmentation-offload packet, so a write
// just over it costs a second, short packet (on loopback as much again in the kernel as the
// first). Frames are sealed into the send buffer until it holds kCoalesceBytes, which leaves
// room for one more frame of a message up to 2 KiB: a run of short frames leaves in writes of
// at most kWriteBytes.
inline constexpr std::size_t kWriteBytes = 64 * 1024;
inline constexpr std::size_t kCoalesceBytes = kWriteBytes - i2np_frame_len(2048);
// A send buffer grown beyond this by large frames is kept while messages keep coming and given
// back once nothing is queued.
inline constexpr std::size_t kKeptSendCapacity = 2 * kWriteBytes;
// The parsed blocks of one frame and the messages of one batch are kept in vectors reused from
// frame to frame; one that grew beyond this (a frame or read of very many small blocks) is
// given back.
inline constexpr std::size_t kKeptBlocks = 64;
inline constexpr std::size_t kKeptBatch = 1024;
// A batch goes to the subsystems once the socket has nothing more or it holds this many.
inline constexpr std::size_t kBatchLimit = 256;

template <class R>
class Ntcp2Session {
 public:
  using Output = error::TerminationReason;
  using Stream = typename R::TcpStream;
  using MessageSender = subsystem::MessageSender;

  Ntcp2Session(Role role, primitives::RouterInfo router_info, Stream stream, KeyContext keys,
               subsystem::SubsystemHandle subsystems, Direction direction, events::EventHandle<R> event_handle,
               korvalen_base::task::Duration idle_timeout, std::shared_ptr<LogLimiter> log = nullptr)
      : role_(role),
        direction_(direction),
        router_id_(router_info.identity.id()),
        router_info_(std::move(router_info)),
        stream_(std::move(stream)),
        receive_cipher_(keys.receive_key.span()),
        send_cipher_(keys.send_key.span()),
        sip_(keys.sip),
        subsystems_(std::move(subsystems)),
        event_handle_(std::move(event_handle)),
        idle_timeout_(idle_timeout),
        log_(std::move(log)),
        last_activity_(R::now()) {
    auto [tx, rx] = korvalen_base::task::channel<std::vector<std::uint8_t>>(kSessionChannelCapacity);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  Ntcp2Session(Ntcp2Session&&) noexcept = default;
  Ntcp2Session& operator=(Ntcp2Session&&) noexcept = default;

  Role role() const noexcept { return role_; }
  Direction direction() const noexcept { return direction_; }
  const primitives::RouterId& router_id() const noexcept { return router_id_; }
  const primitives::RouterInfo& router_info() const noexcept { return router_info_; }
  // A new sender into the session's outbound channel.
  MessageSender sender() const { return tx_; }
  // The address the connection runs to; announced with the session.
  const std::optional<korvalen_base::net::IpAddr>& remote_ip() const noexcept { return remote_ip_; }
  void set_remote_ip(korvalen_base::net::IpAddr ip) noexcept { remote_ip_ = ip; }

  // Announces the session, drives it to its end, announces the end: (router id, reason).
  static korvalen_base::task::Async<std::pair<primitives::RouterId, error::TerminationReason>> run(
      Ntcp2Session session) {
    const auto router_id = session.router_id_;
    KLOG_TRACE(kActiveTarget, "start ntcp2 event loop", KV("router_id", router_id));
    co_await session.subsystems_.report_connection_established(router_id, session.tx_, session.remote_ip_);
    session.last_activity_ = R::now();
    const auto reason = co_await session;
    auto subsystems = session.subsystems_;
    auto own = session.tx_;
    session.release();
    co_await subsystems.report_connection_closed(router_id, std::move(own));
    co_return std::pair<primitives::RouterId, error::TerminationReason>(router_id, reason);
  }

  // A session that lost a simultaneous dial: the subsystems never see it, so nothing is sent
  // on it, but what the other router wrote into it before it switched is still delivered. It
  // ends once nothing arrived for `idle` (or earlier, when the other router closes it).
  static korvalen_base::task::Async<std::pair<primitives::RouterId, error::TerminationReason>> drain(
      Ntcp2Session session, korvalen_base::task::Duration idle) {
    const auto router_id = session.router_id_;
    KLOG_TRACE(kActiveTarget, "draining ntcp2 session", KV("router_id", router_id));
    if (idle < session.idle_timeout_) session.idle_timeout_ = idle;
    session.last_activity_ = R::now();
    const auto reason = co_await session;
    session.release();
    co_return std::pair<primitives::RouterId, error::TerminationReason>(router_id, reason);
  }

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    auto polled = poll_steps(cx);
    buffers_.flush();
    return polled;
  }

 private:
  using Kind = error::TerminationReason::Kind;
  // Waiting for the 2 length bytes at read_start_.
  struct ReadSize {};
  // The length is de-obfuscated (once per frame); waiting for `size` bytes at read_start_.
  struct ReadFrame {
    std::size_t size;
  };
  struct GetMessage {};
  // Writing send_buffer_ (whole frames: masked length, then the sealed block) from `offset`.
  struct Writing {
    std::size_t offset = 0;
  };
  struct Poisoned {};

  korvalen_base::task::Poll<Output> poll_steps(korvalen_base::task::Context& cx) {
    if (auto ended = poll_receive(cx)) return *ended;
    if (auto ended = poll_send(cx)) return *ended;
    if (event_handle_.poll_tick(cx).is_ready() && bytes_transferred_ > 0) {
      event_handle_.transport_bandwidth(std::exchange(bytes_transferred_, 0));
    }
    if (auto ended = poll_idle(cx)) return *ended;
    return korvalen_base::task::Pending;
  }

  std::optional<Output> poll_receive(korvalen_base::task::Context& cx) {
    for (;;) {
      if (auto ended = take_frames()) {
        flush_received();
        return ended;
      }
      if (received_.size() >= kBatchLimit) flush_received();
      make_room();
      // Until the first bytes come the session has no receive buffer: they are read onto the
      // stack and copied into one made then. Most sessions wait a while for their first frame.
      std::array<std::uint8_t, kFirstReadBufferLen> first_bytes;
      const bool first = !read_buffer_;
      const std::size_t room = read_capacity_ - read_end_;
      auto read = stream_.poll_read(cx, first ? std::span(first_bytes) : std::span(read_buffer_.get() + read_end_, room));
      if (read.is_pending()) {
        flush_received();
        return std::nullopt;
      }
      if (!read->ok() || read->value() == 0) flush_received();
      if (!read->ok()) {
        if (std::holds_alternative<ReadSize>(read_state_)) {
          KLOG_DEBUG(kActiveTarget, "socket error", KV("router_id", router_id_), KV("error", read->error()));
        }
        return Output(Kind::IoError);
      }
      const std::size_t n = read->value();
      if (n == 0) return Output(Kind::IoError);
      if (first) {
        read_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kFirstReadBufferLen);
        std::memcpy(read_buffer_.get(), first_bytes.data(), n);
      }
      read_end_ += n;
      // More is likely waiting: later reads take up to a whole frame's room at once.
      if (n == room) grow_read_buffer_ = read_capacity_ < kReadBufferLen;
    }
  }

  // Handles every complete frame in the receive buffer, in order.
  std::optional<Output> take_frames() {
    now_since_epoch_cache_.reset();
    activity_marked_ = false;
    // What the parsers log about this run of frames is limited against one reading of the clock.
    std::optional<korvalen_base::log::LimitScope> limited;
    for (;;) {
      const std::size_t available = read_end_ - read_start_;
      if (std::holds_alternative<ReadSize>(read_state_)) {
        if (available < 2) return std::nullopt;
        const std::uint8_t* bytes = read_buffer_.get() + read_start_;
        const auto wire = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
        read_start_ += 2;
        const std::size_t size = sip_.deobfuscate(wire);
        // No room for the tag: no frame can authenticate.
        if (size < crypto::chachapoly::kTagSize) return Output(Kind::AeadFailure);
        read_state_ = ReadFrame{size};
        continue;
      }
      const std::size_t size = std::get<ReadFrame>(read_state_).size;
      if (available < size) return std::nullopt;
      std::uint8_t* frame = read_buffer_.get() + read_start_;
      read_start_ += size;
      read_state_ = ReadSize{};
      if (!limited) {
        if (!frame_lines_) frame_lines_ = std::make_unique<korvalen_base::log::LineLimits>();
        limited.emplace(*frame_lines_, started_.elapsed());
      }
      if (auto ended = handle_frame(std::span(frame, size))) return ended;
    }
  }

  // The wall clock as of the first expiry check since take_frames began.
  decltype(R::time_since_epoch()) now_since_epoch() {
    if (!now_since_epoch_cache_) now_since_epoch_cache_ = R::time_since_epoch();
    return *now_since_epoch_cache_;
  }

  // Keeps the unread bytes and makes sure the rest of the frame they begin fits behind them.
  void make_room() {
    const std::size_t needed =
        std::holds_alternative<ReadSize>(read_state_) ? 2 : std::get<ReadFrame>(read_state_).size;
    if (grow_read_buffer_ || needed > read_capacity_) {
      // The unread bytes move to the front of the whole-frame buffer.
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferLen);
      if (read_end_ > read_start_) std::memcpy(grown.get(), read_buffer_.get() + read_start_, read_end_ - read_start_);
      read_buffer_ = std::move(grown);
      read_capacity_ = kReadBufferLen;
      grow_read_buffer_ = false;
      read_end_ -= read_start_;
      read_start_ = 0;
      return;
    }
    if (read_start_ == read_end_) {
      read_start_ = read_end_ = 0;
      return;
    }
    if (read_start_ + needed <= read_capacity_) return;
    std::memmove(read_buffer_.get(), read_buffer_.get() + read_start_, read_end_ - read_start_);
    read_end_ -= read_start_;
    read_start_ = 0;
  }

  // The messages of the frames handled since the last batch, to the subsystems in one batch.
  void flush_received() {
    if (received_.empty()) return;
    if (auto dispatched = subsystems_.dispatch_batch(router_id_, received_, batch_pool_); !dispatched) {
      if (auto suppressed = admit(log_.get(), LogKind::DispatchFailed)) {
        KLOG_WARN(kActiveTarget, "failed to dispatch messages to subsystems", KV("router_id", router_id_),
                  KV("error", dispatched.error()), KV("suppressed", *suppressed));
      }
    }
    give_back_above(received_, kKeptBatch);
  }

  // Opens the frame where it lies in the receive buffer.
  std::optional<Output> handle_frame(std::span<std::uint8_t> frame) {
    const std::size_t size = frame.size();
    bytes_transferred_ += size;
    if (!activity_marked_) {
      last_activity_ = R::now();
      activity_marked_ = true;
    }
    if (!receive_cipher_.decrypt_with_ad_in_place({}, frame)) return Output(Kind::AeadFailure);
    const auto plaintext = frame.first(size - crypto::chachapoly::kTagSize);

    // Every frame this system sends holds one I2NP block and nothing else: such a frame goes
    // to the batch without the list of blocks.
    if (MessageBlock::is_sole_i2np(plaintext)) {
      auto message = MessageBlock::parse_sole_i2np(plaintext, &buffers_);
      if (!message) {
        log_malformed(plaintext);
        return std::nullopt;
      }
      KLOG_TRACE(kActiveTarget, "read ntcp2 frame", KV("router_id", router_id_), KV("size", size),
                 KV("num_messages", 1));
      deliver(std::move(*message));
      return std::nullopt;
    }
    if (!MessageBlock::parse_multiple_into(plaintext, blocks_, &buffers_)) {
      log_malformed(plaintext);
      return std::nullopt;
    }
    KLOG_TRACE(kActiveTarget, "read ntcp2 frame", KV("router_id", router_id_), KV("size", size),
               KV("num_messages", blocks_.size()));
    for (const auto& block : blocks_) {
      if (const auto* term = block.get<MessageBlock::Termination>()) {
        KLOG_DEBUG(kActiveTarget, "session terminated by remote router", KV("router_id", router_id_),
                   KV("reason", term->reason));
        return Output(termination_reason_from_code(term->reason));
      }
    }
    for (auto& block : blocks_) {
      if (block.get<MessageBlock::Padding>() != nullptr) continue;
      if (auto* i2np_block = std::get_if<MessageBlock::I2np>(&block.value())) {
        deliver(std::move(i2np_block->message));
        continue;
      }
      KLOG_DEBUG(kActiveTarget, "ignoring message", KV("router_id", router_id_), KV("message", block.debug()));
    }
    // A frame of many tiny blocks would otherwise leave its room behind for good.
    give_back_above(blocks_, kKeptBlocks);
    return std::nullopt;
  }

  // A received message joins the batch unless it has expired.
  void deliver(i2np::Message&& message) {
    if (message.expiration < now_since_epoch()) {
      KLOG_TRACE(kActiveTarget, "discarding expired message", KV("router_id", router_id_),
                 KV("message_type", i2np::debug(message.message_type)), KV("message_id", message.message_id),
                 KV("expiration", std::chrono::duration_cast<std::chrono::seconds>(message.expiration).count()));
      return;
    }
    received_.push_back(std::move(message));
  }

  // The plaintext is the peer's data: only its length and a short prefix are logged, and not
  // more often than once per interval, so a peer cannot flood the log.
  void log_malformed(std::span<const std::uint8_t> plaintext) {
    const std::size_t size = plaintext.size() + crypto::chachapoly::kTagSize;
    if (last_malformed_log_ && last_malformed_log_->elapsed() < kMalformedLogInterval) {
      ++suppressed_malformed_;
      return;
    }
    last_malformed_log_ = R::now();
    std::string prefix;
    for (std::size_t i = 0; i < std::min<std::size_t>(plaintext.size(), 8); ++i) {
      prefix += fmt::format("{:02x}", plaintext[i]);
    }
    KLOG_DEBUG(kActiveTarget, "failed to parse message(s)", KV("router_id", router_id_), KV("frame_len", size),
               KV("prefix", prefix), KV("suppressed", std::exchange(suppressed_malformed_, 0)));
  }

  std::optional<Output> poll_send(korvalen_base::task::Context& cx) {
    for (;;) {
      auto state = std::exchange(write_state_, Poisoned{});
      if (std::holds_alternative<Poisoned>(state)) {
        KLOG_WARN(kActiveTarget, "write state is poisoned", KV("router", router_id_));
        return Output(Kind::Unspecified);
      }
      if (std::holds_alternative<GetMessage>(state)) {
        if (auto ended = seal_queued(cx)) {
          write_state_ = GetMessage{};
          return ended;
        }
        if (send_buffer_.empty()) {
          // Nothing queued: a buffer grown by large frames goes back while the session waits.
          if (send_buffer_.capacity() > kKeptSendCapacity) send_buffer_.release();
          write_state_ = GetMessage{};
          return std::nullopt;
        }
        state = Writing{0};
      }
      auto& writing = std::get<Writing>(state);
      auto written = stream_.poll_write(cx, send_buffer_.bytes().subspan(writing.offset));
      if (written.is_pending()) {
        write_state_ = std::move(state);
        return std::nullopt;
      }
      if (!written->ok() || written->value() == 0) return Output(Kind::IoError);
      writing.offset += written->value();
      bytes_transferred_ += written->value();
      if (writing.offset < send_buffer_.size()) {
        write_state_ = std::move(state);
        continue;
      }
      last_activity_ = R::now();
      send_buffer_.clear();
      write_state_ = GetMessage{};
    }
  }

  // Seals queued messages, one frame each in channel order, into the empty send buffer until
  // nothing is queued or the buffer holds kCoalesceBytes.
  std::optional<Output> seal_queued(korvalen_base::task::Context& cx) {
    bool exhausted = false;
    while (!exhausted && send_buffer_.size() < kCoalesceBytes) {
      // The messages waiting are taken together, one frame each, and their channel slots freed
      // together once sealed.
      auto taken = rx_.poll_recv_each(cx, kSessionChannelCapacity, [&](std::vector<std::uint8_t>&& message) {
        if (message.size() > kMaxFramedMessageLen) {
          KLOG_WARN(kActiveTarget, "message too large for one frame, dropped", KV("router_id", router_id_),
                    KV("message_len", message.size()));
          return true;
        }
        const std::size_t start = send_buffer_.size();
        if (!seal_i2np_frame_into(send_cipher_, sip_, message, send_buffer_.extend(i2np_frame_len(message.size())))) {
          send_buffer_.truncate(start);
          exhausted = true;
          return false;
        }
        buffers_.recycle(std::move(message));
        return send_buffer_.size() < kCoalesceBytes;
      });
      if (taken.is_pending() || *taken == 0) break;
    }
    // The send counter ran out: the session cannot go on.
    if (exhausted) return Output(Kind::AeadFailure);
    return std::nullopt;
  }

  std::optional<Output> poll_idle(korvalen_base::task::Context& cx) {
    for (;;) {
      const auto idle = last_activity_.elapsed();
      if (idle >= idle_timeout_) {
        KLOG_DEBUG(kActiveTarget, "session idle, closing", KV("router_id", router_id_));
        return Output(Kind::IdleTimeout);
      }
      if (!idle_timer_) idle_timer_.emplace(R::timer(idle_timeout_ - idle));
      if (idle_timer_->poll(cx).is_pending()) return std::nullopt;
      idle_timer_.reset();
    }
  }

  // Drops the socket, the channel and the keys ahead of the closing report.
  void release() {
    { Stream closed = std::move(stream_); }
    rx_ = {};
    tx_ = {};
    read_buffer_.reset();
    send_buffer_.release();
    std::vector<i2np::Message>().swap(received_);
    std::vector<MessageBlock>().swap(blocks_);
    batch_pool_.reset();
    buffers_.flush();
  }

  Role role_;
  Direction direction_;
  primitives::RouterId router_id_;
  primitives::RouterInfo router_info_;
  std::optional<korvalen_base::net::IpAddr> remote_ip_;
  Stream stream_;
  // Made when the first bytes arrive.
  std::unique_ptr<std::uint8_t[]> read_buffer_;
  // kFirstReadBufferLen or kReadBufferLen; the buffer is grown at the next make_room() when
  // grow_read_buffer_ is set.
  std::size_t read_capacity_ = kFirstReadBufferLen;
  bool grow_read_buffer_ = false;
  // The unread bytes of read_buffer_.
  std::size_t read_start_ = 0;
  std::size_t read_end_ = 0;
  // Messages of the frames handled since the last batch went to the subsystems. Both vectors
  // keep their capacity from frame to frame and batch to batch.
  std::vector<i2np::Message> received_;
  std::vector<MessageBlock> blocks_;
  // The storage of the lists handed to the subsystems, back here once they dropped them.
  std::shared_ptr<subsystem::BatchPool> batch_pool_ = std::make_shared<subsystem::BatchPool>();
  // Sealed messages' buffers, for the payloads of the next frames read (or another session's).
  MessageBufferCache buffers_;
  // The wall clock for the expiry checks of one run of frames, read once when first needed.
  std::optional<decltype(R::time_since_epoch())> now_since_epoch_cache_;
  // Whether last_activity_ was set since take_frames began (once per run of frames is enough).
  bool activity_marked_ = false;
  // Sealed frames waiting to be written.
  SendBuffer send_buffer_;
  std::variant<ReadSize, ReadFrame> read_state_;
  crypto::chachapoly::ChaChaPoly receive_cipher_;
  crypto::chachapoly::ChaChaPoly send_cipher_;
  SipContext sip_;
  std::variant<GetMessage, Writing, Poisoned> write_state_;
  MessageSender tx_;
  korvalen_base::task::Receiver<std::vector<std::uint8_t>> rx_;
  subsystem::SubsystemHandle subsystems_;
  events::EventHandle<R> event_handle_;
  std::uint64_t bytes_transferred_ = 0;
  korvalen_base::task::Duration idle_timeout_;
  // Shared with the transport: what remote peers can make us log.
  std::shared_ptr<LogLimiter> log_;
  typename R::Instant last_activity_;
  std::optional<typename R::Timer> idle_timer_;
  std::optional<typename R::Instant> last_malformed_log_;
  // The limits of what the parsers below a frame log about this peer's frames; made with the
  // first frame. Held apart because they are most of the session's size: a session is moved
  // through the frames of its handshake, and most sessions spend their time idle.
  std::unique_ptr<korvalen_base::log::LineLimits> frame_lines_;
  typename R::Instant started_ = R::now();
  std::uint64_t suppressed_malformed_ = 0;
};

}  // namespace korvalen_core::transport::ntcp2
