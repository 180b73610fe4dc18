#pragma once
// `I2cpSocket<R>`: one client's framed I2CP connection. It yields parsed client messages and
// writes the framed router messages its owner queues, whole and in order. It has no task of its
// own: the owner polls it. The 65,535-byte read buffer and the frame state live here, so a poll
// that returns pending loses nothing of a partly read frame.
//
// Frames: a 4-byte big-endian body length, a type byte, the body. A length above 65,535 ends
// the stream unread. A frame of an unknown type or whose body does not parse is skipped.
//
// Writes are bounded: a MessagePayload finds no room once 1 MiB of them waits unwritten (the
// owner counts the drop), and more than 2 MiB unwritten in all ends the connection. A frame's
// buffer, once written, goes to the socket's FrameBufferPool for the owner's next frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/waker.hpp"
#include "korvalen-core/i2cp/message/builder.hpp"
#include "korvalen-core/i2cp/message/frame_buffers.hpp"
#include "korvalen-core/i2cp/message/log_limiter.hpp"
#include "korvalen-core/i2cp/message/message.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::i2cp {

inline constexpr const char* kSocketTarget = "korvalen::i2cp::socket";

template <class R>
class I2cpSocket {
 public:
  static constexpr std::size_t kReadBufferLen = 65535;
  static constexpr std::size_t kMaxQueuedPayloadBytes = 1024 * 1024;
  static constexpr std::size_t kMaxUnwrittenBytes = 2 * 1024 * 1024;

  explicit I2cpSocket(typename R::TcpStream stream, std::shared_ptr<I2cpLogLimiter> log = nullptr)
      : stream_(std::move(stream)),
        log_(log ? std::move(log) : I2cpLogLimiter::create<R>()),
        read_buffer_(std::make_unique<std::array<std::uint8_t, kReadBufferLen>>()) {
    read_buffer_->fill(0);
  }
  I2cpSocket(I2cpSocket&&) noexcept = default;
  I2cpSocket& operator=(I2cpSocket&&) noexcept = default;

  // Queues one framed router message and wakes the owner parked on the socket. Past 2 MiB
  // unwritten the connection is over: the next poll ends the stream.
  void send_message(std::vector<std::uint8_t> frame) { enqueue(std::move(frame), false); }

  // Queues one framed MessagePayload unless 1 MiB of them waits already; false when dropped.
  bool send_payload(std::vector<std::uint8_t> frame) {
    if (queued_payload_bytes_ + frame.size() > kMaxQueuedPayloadBytes) return false;
    enqueue(std::move(frame), true);
    return true;
  }

  // The next client message; nothing once the stream has ended (the owner drops the socket);
  // pending with the waker kept.
  korvalen_base::task::Poll<std::optional<I2cpMessage>> poll_next(korvalen_base::task::Context& cx) {
    if (ended_ || overflowed_) return end();
    for (;;) {
      auto read = read_step(cx);
      if (read.is_pending()) break;
      auto outcome = read.take();
      if (outcome.index() == 0) return end();        // the stream is over
      if (outcome.index() == 2) continue;            // a frame skipped
      return std::move(std::get<1>(outcome));
    }
    return write(cx);
  }

  // Writes what is queued; ready once nothing is left or the stream has ended.
  korvalen_base::task::Poll<korvalen_base::task::Unit> poll_flush(korvalen_base::task::Context& cx) {
    if (ended_ || overflowed_) return korvalen_base::task::Unit{};
    (void)write(cx);
    if (ended_ || (write_queue_.empty() && std::holds_alternative<Idle>(write_state_))) {
      return korvalen_base::task::Unit{};
    }
    return korvalen_base::task::Pending;
  }

  // An empty buffer to build the next frame in: the room of one already written, when kept.
  std::vector<std::uint8_t> frame_buffer() { return frame_buffers_.take(); }
  const FrameBufferPool& frame_buffers() const noexcept { return frame_buffers_; }

  std::size_t unwritten_bytes() const noexcept { return unwritten_; }
  I2cpLogLimiter* log_limiter() const noexcept { return log_.get(); }

 private:
  struct End {};
  struct Skip {};
  using ReadOutcome = std::variant<End, I2cpMessage, Skip>;

  struct AwaitingHeader {
    std::size_t offset = 0;
  };
  struct AwaitingBody {
    std::size_t size;
    std::uint8_t msg_type;
    std::size_t offset;
  };
  struct Queued {
    std::vector<std::uint8_t> frame;
    bool payload;
  };
  struct Idle {};
  struct Writing {
    Queued message;
    std::size_t offset;
  };
  struct Poisoned {};

  void enqueue(std::vector<std::uint8_t> frame, bool payload) {
    if (overflowed_) return;
    if (unwritten_ + frame.size() > kMaxUnwrittenBytes) {
      overflowed_ = true;
      write_queue_.clear();
    } else {
      unwritten_ += frame.size();
      if (payload) queued_payload_bytes_ += frame.size();
      write_queue_.push_back(Queued{std::move(frame), payload});
    }
    waker_.take().wake();
  }

  I2cpMessage::Env env() const {
    return I2cpMessage::Env{
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count()),
        log_.get()};
  }

  // One step of the read side: pending when the stream has nothing, else what the bytes read
  // amount to.
  korvalen_base::task::Poll<ReadOutcome> read_step(korvalen_base::task::Context& cx) {
    auto& buffer = *read_buffer_;
    if (auto* header = std::get_if<AwaitingHeader>(&read_state_)) {
      auto read = stream_.poll_read(cx, std::span(buffer).subspan(header->offset, kFrameHeaderLen - header->offset));
      if (read.is_pending()) return korvalen_base::task::Pending;
      auto result = read.take();
      if (!result.ok()) {
        KLOG_DEBUG(kSocketTarget, "socket read error", KV("error", result.error().debug()));
        return ReadOutcome(End{});
      }
      if (*result == 0) {
        KLOG_DEBUG(kSocketTarget, "read zero bytes from socket (header)", KV("offset", header->offset));
        return ReadOutcome(End{});
      }
      header->offset += *result;
      if (header->offset < kFrameHeaderLen) return ReadOutcome(Skip{});
      const std::uint32_t size = primitives::wire::load_be32(buffer.data());
      const std::uint8_t msg_type = buffer[4];
      if (size == 0) {
        read_state_ = AwaitingHeader{};
        return finish_frame(msg_type, {});
      }
      if (size > kReadBufferLen) {
        KORVALEN_I2CP_LOG(log_.get(), korvalen_base::log::Level::Debug, kSocketTarget, "frame too long",
                          KV("size", size));
        return ReadOutcome(End{});
      }
      read_state_ = AwaitingBody{size, msg_type, 0};
      return ReadOutcome(Skip{});
    }
    auto& body = std::get<AwaitingBody>(read_state_);
    auto read = stream_.poll_read(cx, std::span(buffer).subspan(body.offset, body.size - body.offset));
    if (read.is_pending()) return korvalen_base::task::Pending;
    auto result = read.take();
    if (!result.ok()) {
      KLOG_DEBUG(kSocketTarget, "socket read error", KV("error", result.error().debug()));
      return ReadOutcome(End{});
    }
    if (*result == 0) {
      KLOG_DEBUG(kSocketTarget, "read zero bytes from socket (payload)");
      return ReadOutcome(End{});
    }
    body.offset += *result;
    if (body.offset < body.size) return ReadOutcome(Skip{});
    const auto size = body.size;
    const auto msg_type = body.msg_type;
    read_state_ = AwaitingHeader{};
    return finish_frame(msg_type, std::span<const std::uint8_t>(buffer.data(), size));
  }

  ReadOutcome finish_frame(std::uint8_t msg_type, std::span<const std::uint8_t> body) {
    const auto type = message_type_from_u8(msg_type, false);
    if (!type) {
      KORVALEN_I2CP_WARN(log_.get(), kSocketTarget, "invalid message type", KV("msg_type", msg_type));
      return Skip{};
    }
    korvalen_base::log::LimitScope scope(log_->wire_limits(), log_->now(), &log_->wire_lock());
    auto message = I2cpMessage::parse(*type, body, env());
    if (!message) {
      if (body.empty()) {
        KORVALEN_I2CP_WARN(log_.get(), kSocketTarget, "failed to parse i2cp message with no payload",
                           KV("msg_type", name(*type)));
      } else {
        KORVALEN_I2CP_WARN(log_.get(), kSocketTarget, "failed to parse i2cp message", KV("msg_type", name(*type)));
      }
      return Skip{};
    }
    return ReadOutcome(std::move(*message));
  }

  korvalen_base::task::Poll<std::optional<I2cpMessage>> write(korvalen_base::task::Context& cx) {
    for (;;) {
      auto state = std::exchange(write_state_, WriteState(Poisoned{}));
      if (std::holds_alternative<Poisoned>(state)) {
        KLOG_WARN(kSocketTarget, "write state is poisoned");
        return end();
      }
      if (std::holds_alternative<Idle>(state)) {
        if (write_queue_.empty()) {
          write_state_ = Idle{};
          waker_.register_waker(cx.waker());
          return korvalen_base::task::Pending;
        }
        write_state_ = Writing{std::move(write_queue_.front()), 0};
        write_queue_.pop_front();
        continue;
      }
      auto& writing = std::get<Writing>(state);
      const auto rest = std::span<const std::uint8_t>(writing.message.frame).subspan(writing.offset);
      auto written = stream_.poll_write(cx, rest);
      if (written.is_pending()) {
        write_state_ = std::move(state);
        waker_.register_waker(cx.waker());
        return korvalen_base::task::Pending;
      }
      auto result = written.take();
      if (!result.ok()) return end();
      if (*result == 0) {
        KLOG_DEBUG(kSocketTarget, "wrote zero bytes to socket");
        return end();
      }
      unwritten_ -= *result;
      if (writing.message.payload) queued_payload_bytes_ -= *result;
      writing.offset += *result;
      if (writing.offset < writing.message.frame.size()) {
        write_state_ = std::move(state);
      } else {
        frame_buffers_.give(std::move(writing.message.frame));
        write_state_ = Idle{};
      }
    }
  }

  std::optional<I2cpMessage> end() {
    ended_ = true;
    return std::nullopt;
  }

  using ReadState = std::variant<AwaitingHeader, AwaitingBody>;
  using WriteState = std::variant<Idle, Writing, Poisoned>;

  typename R::TcpStream stream_;
  std::shared_ptr<I2cpLogLimiter> log_;
  std::unique_ptr<std::array<std::uint8_t, kReadBufferLen>> read_buffer_;
  ReadState read_state_ = AwaitingHeader{};
  WriteState write_state_ = Idle{};
  std::deque<Queued> write_queue_;
  FrameBufferPool frame_buffers_;
  korvalen_base::task::WakerSlot waker_;
  std::size_t unwritten_ = 0;
  std::size_t queued_payload_bytes_ = 0;
  bool overflowed_ = false;
  bool ended_ = false;
};

}  // namespace korvalen_core::i2cp
