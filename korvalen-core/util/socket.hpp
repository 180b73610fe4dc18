/*
 * Two hand-written futures loop over a stream's poll_read and poll_write and cut the handled bytes
 * off the front of a span, so the remaining span is the progress kept between polls. A pending
 * stream ends the poll with that progress intact, a stream error is passed on, and a zero-byte
 * result becomes SocketClosed. The read future also checks a timer before it touches the stream.
 */
#pragma once
// Whole-buffer reads (with a 10-second deadline over the whole read) and writes on a runtime
// TCP stream. They keep no state outside the call: on an error the stream is left as it is.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::util {

inline constexpr std::chrono::seconds kReadTimeout{10};

template <class R>
class ReadExactWithTimeout {
 public:
  using Output = Result<void, error::Error>;

  ReadExactWithTimeout(typename R::TcpStream& stream, std::span<std::uint8_t> buffer)
      : stream_(&stream), buffer_(buffer) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    // An empty buffer succeeds without creating a timer or touching the stream.
    if (buffer_.empty()) return Output(Ok{});
    // The timer starts at the first poll, not at construction, and lives across polls, so bytes
    // that trickle in do not extend the deadline.
    if (!timer_) timer_.emplace(R::timer(kReadTimeout));
    // The timer comes first, so an expired deadline wins even when the missing bytes are ready to
    // be read.
    if (timer_->poll(cx).is_ready()) return done(err(error::Error(error::ConnectionError::ReadTimeout)));
    while (!buffer_.empty()) {
      auto read = stream_->poll_read(cx, buffer_);
      if (read.is_pending()) return korvalen_base::task::Pending;
      auto result = read.take();
      if (!result.ok()) return done(err(std::move(result).error()));
      if (*result == 0) return done(err(error::Error(error::ConnectionError::SocketClosed)));
      buffer_ = buffer_.subspan(*result);
    }
    return done(Output(Ok{}));
  }

 private:
  Output done(Output result) {
    timer_.reset();
    return result;
  }

  typename R::TcpStream* stream_;
  std::span<std::uint8_t> buffer_;
  std::optional<decltype(R::timer(kReadTimeout))> timer_;
};

template <class R>
class WriteAll {
 public:
  using Output = Result<void, error::Error>;

  WriteAll(typename R::TcpStream& stream, std::span<const std::uint8_t> buffer) : stream_(&stream), buffer_(buffer) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    while (!buffer_.empty()) {
      auto written = stream_->poll_write(cx, buffer_);
      if (written.is_pending()) return korvalen_base::task::Pending;
      auto result = written.take();
      if (!result.ok()) return Output(err(std::move(result).error()));
      // The buffer is not empty here, so zero bytes means no progress, and looping again could
      // spin forever.
      if (*result == 0) return Output(err(error::Error(error::ConnectionError::SocketClosed)));
      buffer_ = buffer_.subspan(*result);
    }
    return Output(Ok{});
  }

 private:
  typename R::TcpStream* stream_;
  std::span<const std::uint8_t> buffer_;
};

// The stream and the buffer must outlive the returned future.
template <class R>
ReadExactWithTimeout<R> read_exact_with_timeout(typename R::TcpStream& stream, std::span<std::uint8_t> buffer) {
  return ReadExactWithTimeout<R>(stream, buffer);
}

template <class R>
WriteAll<R> write_all(typename R::TcpStream& stream, std::span<const std::uint8_t> buffer) {
  return WriteAll<R>(stream, buffer);
}

}  // namespace korvalen_core::util
