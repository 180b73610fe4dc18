#pragma once
// The handshakes' socket steps: read a whole buffer within a deadline, write a whole buffer.
// Read errors: ReadTimeout when the deadline passes, SocketClosed at the end of the stream, the
// runtime's own error otherwise. A write that takes no bytes is SocketClosed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "korvalen-core/error/error.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::transport::ntcp2 {

inline constexpr korvalen_base::task::Duration kHandshakeReadTimeout = std::chrono::seconds(10);

template <class R>
class ReadExact {
 public:
  using Output = ErrorOr<korvalen_base::task::Unit>;
  ReadExact(typename R::TcpStream& stream, std::span<std::uint8_t> buffer, korvalen_base::task::Duration timeout)
      : stream_(&stream), buffer_(buffer), timeout_(timeout) {}
  // Until the first byte has come, waits are bounded by `first_byte_timeout` instead; the rest
  // of the buffer then has `timeout` from the first wait after that byte. One read takes what
  // is there already, the first byte and those after it alike.
  ReadExact(typename R::TcpStream& stream, std::span<std::uint8_t> buffer,
            korvalen_base::task::Duration first_byte_timeout, korvalen_base::task::Duration timeout)
      : stream_(&stream), buffer_(buffer), timeout_(timeout), first_byte_timeout_(first_byte_timeout) {}

  // The peer answers what this side has just sent, so nothing can be there yet: the first poll
  // waits for the socket to be readable without trying a read that would only fail. (A runtime
  // whose streams cannot wait without a read just reads.)
  ReadExact answer_to_own_write() && {
    wait_first_ = true;
    return std::move(*this);
  }

  // The deadline runs from the first poll that has to wait: bytes already there are read
  // without a timer.
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    using korvalen_base::task::Unit;
    if (timer_ && timer_->poll(cx).is_ready()) return Output(err(Error(error::ConnectionError::ReadTimeout)));
    if (std::exchange(wait_first_, false)) {
      if constexpr (requires { stream_->await_readable(cx); }) {
        if (stream_->await_readable(cx)) return wait(cx);
      }
    }
    while (offset_ < buffer_.size()) {
      auto read = stream_->poll_read(cx, buffer_.subspan(offset_));
      if (read.is_pending()) return wait(cx);
      if (!read->ok()) return Output(err(std::move(*read).error()));
      if (read->value() == 0) return Output(err(Error(error::ConnectionError::SocketClosed)));
      offset_ += read->value();
      if (first_byte_timeout_) {
        // The first byte is in: the first-byte deadline no longer applies.
        first_byte_timeout_.reset();
        timer_.reset();
      }
    }
    return Output(Unit{});
  }

 private:
  // The socket is being waited on; the first wait starts the deadline.
  korvalen_base::task::Poll<Output> wait(korvalen_base::task::Context& cx) {
    if (timer_) return korvalen_base::task::Pending;
    timer_.emplace(R::timer(offset_ == 0 && first_byte_timeout_ ? *first_byte_timeout_ : timeout_));
    if (timer_->poll(cx).is_ready()) return Output(err(Error(error::ConnectionError::ReadTimeout)));
    return korvalen_base::task::Pending;
  }

  typename R::TcpStream* stream_;
  std::span<std::uint8_t> buffer_;
  korvalen_base::task::Duration timeout_;
  std::optional<korvalen_base::task::Duration> first_byte_timeout_;
  std::optional<typename R::Timer> timer_;
  std::size_t offset_ = 0;
  bool wait_first_ = false;
};

template <class R>
class WriteAll {
 public:
  using Output = ErrorOr<korvalen_base::task::Unit>;
  WriteAll(typename R::TcpStream& stream, std::span<const std::uint8_t> bytes) : stream_(&stream), bytes_(bytes) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    while (offset_ < bytes_.size()) {
      auto written = stream_->poll_write(cx, bytes_.subspan(offset_));
      if (written.is_pending()) return korvalen_base::task::Pending;
      if (!written->ok()) return Output(err(std::move(*written).error()));
      if (written->value() == 0) return Output(err(Error(error::ConnectionError::SocketClosed)));
      offset_ += written->value();
    }
    return Output(korvalen_base::task::Unit{});
  }

 private:
  typename R::TcpStream* stream_;
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

// Shuts the sending side down (never pending); its error does not matter to a closing socket.
template <class R>
class ShutdownWrite {
 public:
  using Output = korvalen_base::task::Unit;
  explicit ShutdownWrite(typename R::TcpStream& stream) : stream_(&stream) {}
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (stream_->poll_close(cx).is_pending()) return korvalen_base::task::Pending;
    return Output{};
  }

 private:
  typename R::TcpStream* stream_;
};

}  // namespace korvalen_core::transport::ntcp2
