#pragma once
// `SamSocket<R>`: the control connection of one SAMv3 client. It reads one command per line and
// writes the replies its owner queues, in order. It has no task of its own: the owner polls it.
//
// A line is the bytes before the first newline, at most 4,095 of them; bytes after that newline
// in the same read are dropped, so a client sends its next command after the reply. Queued
// replies are written only by a poll that finds no complete line. A refused line gets no reply
// and is logged by its words and option keys alone, never its values (a SESSION CREATE carries
// private keys). More than 64 KiB of unwritten replies (a client that never reads) end the
// connection as a failed write does. One poll reads at most 64 lines or 64 KiB and then yields,
// waking its task again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/primitives/utf8.hpp"
#include "korvalen-core/sam/parser/command.hpp"
#include "korvalen-core/sam/parser/log_limiter.hpp"

namespace korvalen_core::sam::socket {

inline constexpr const char* kSocketTarget = "korvalen::sam::socket";

// A reply on its way out; wiped when released, since replies carry private keys (DEST REPLY,
// SESSION STATUS).
class ReplyBuffer {
 public:
  explicit ReplyBuffer(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  ReplyBuffer(ReplyBuffer&&) noexcept = default;
  ReplyBuffer& operator=(ReplyBuffer&& other) noexcept {
    crypto::wipe(bytes_);
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  ~ReplyBuffer() { crypto::wipe(bytes_); }

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

template <class R>
class SamSocket {
 public:
  static constexpr std::size_t kReadBufferLen = 4096;
  static constexpr std::size_t kMaxUnwritten = 64 * 1024;
  // What one poll reads at most before it yields (waking itself), so a client streaming lines
  // that parse to nothing cannot hold a worker for as long as it sends.
  static constexpr std::size_t kLinesPerPoll = 64;
  static constexpr std::size_t kBytesPerPoll = 64 * 1024;

  // `log` is the limiter shared by the server's connections; without one the socket keeps its own.
  explicit SamSocket(typename R::TcpStream stream, std::shared_ptr<parser::SamLogLimiter> log = nullptr)
      : stream_(std::move(stream)),
        log_(log ? std::move(log) : parser::SamLogLimiter::create<R>()),
        read_buffer_(kReadBufferLen, 0) {}

  SamSocket(SamSocket&&) noexcept = default;
  SamSocket& operator=(SamSocket&&) noexcept = default;
  ~SamSocket() { crypto::wipe(read_buffer_); }

  // Appends a copy of the bytes to the write queue; they go out during a later `poll_next`, so
  // an owner queuing outside its own socket step wakes its task. Past the limit of unwritten
  // bytes nothing more is kept and the next poll ends the connection.
  void send_message(std::span<const std::uint8_t> bytes) {
    if (overflowed_) return;
    if (unwritten_ + bytes.size() > kMaxUnwritten) {
      overflowed_ = true;
      write_queue_.clear();
      return;
    }
    unwritten_ += bytes.size();
    write_queue_.emplace_back(bytes);
  }
  void send_message(std::string_view text) {
    send_message(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // The next command; nothing once the connection is closed or unusable (the owner drops the
  // socket then); pending with the waker registered at the stream.
  korvalen_base::task::Poll<std::optional<parser::SamCommand>> poll_next(korvalen_base::task::Context& cx) {
    if (ended_ || overflowed_) return end();
    std::size_t lines = 0;
    std::size_t bytes = 0;
    for (;;) {
      if (lines >= kLinesPerPoll || bytes >= kBytesPerPoll) {
        cx.waker().wake();
        return korvalen_base::task::Pending;
      }
      if (read_offset_ == kReadBufferLen) {
        // A line of 4,096 bytes or more: no room left, as if the client had closed.
        KORVALEN_SAM_LOG(log_.get(), korvalen_base::log::Level::Debug, kSocketTarget, "read zero bytes from socket",
                         KV("offset", read_offset_));
        return end();
      }
      auto read = stream_.poll_read(cx, std::span(read_buffer_).subspan(read_offset_));
      if (read.is_pending()) break;
      auto result = read.take();
      if (!result.ok()) {
        KORVALEN_SAM_LOG(log_.get(), korvalen_base::log::Level::Debug, kSocketTarget, "socket read error",
                         KV("error", result.error().to_string()));
        return end();
      }
      const std::size_t n = *result;
      bytes += n;
      if (n == 0) {
        KORVALEN_SAM_LOG(log_.get(), korvalen_base::log::Level::Debug, kSocketTarget, "read zero bytes from socket",
                         KV("offset", read_offset_));
        return end();
      }
      const auto received = std::span(read_buffer_).subspan(read_offset_, n);
      const auto newline = std::find(received.begin(), received.end(), std::uint8_t{'\n'});
      if (newline == received.end()) {
        read_offset_ += n;
        continue;
      }
      const std::size_t line_len = read_offset_ + static_cast<std::size_t>(newline - received.begin());
      const std::size_t filled = read_offset_ + n;
      read_offset_ = 0;  // the bytes after the newline are dropped with it
      auto command = take_line(std::span(read_buffer_).first(line_len));
      crypto::wipe(std::span(read_buffer_).first(filled));
      if (!command) return end();
      if (*command) return std::move(*command);
      ++lines;
    }
    return write(cx);
  }

  // The limiter of the lines this connection's client can cause, for its owner's lines too.
  parser::SamLogLimiter* log_limiter() const noexcept { return log_.get(); }
  // The same limiter, for an owner that outlives the socket.
  const std::shared_ptr<parser::SamLogLimiter>& shared_log_limiter() const noexcept { return log_; }

  // For the owner that takes the connection over for its data phase; the socket is spent.
  typename R::TcpStream& stream() noexcept { return stream_; }
  typename R::TcpStream into_stream() && { return std::move(stream_); }

 private:
  struct GetMessage {};
  struct WriteMessage {
    ReplyBuffer message;
    std::size_t offset;
  };
  struct Poisoned {};
  using WriteState = std::variant<GetMessage, WriteMessage, Poisoned>;

  // Nothing when the connection must end; otherwise the command, or nothing parsed.
  std::optional<std::optional<parser::SamCommand>> take_line(std::span<const std::uint8_t> line) {
    if (const auto error = primitives::validate_utf8(line)) {
      KORVALEN_SAM_LOG(log_.get(), korvalen_base::log::Level::Warn, kSocketTarget, "invalid command",
                       KV("error", error->debug()));
      return std::nullopt;
    }
    const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
    auto command = parser::SamCommand::parse(text, parser::ParseEnv{.fill = &R::fill_random, .log = log_.get()});
    if (!command) {
      const auto summary = parser::summarize(text);
      KORVALEN_SAM_LOG(log_.get(), korvalen_base::log::Level::Warn, kSocketTarget, "invalid sam command",
                       KV("command", summary.words), KV("keys", summary.keys));
    }
    return std::optional<std::optional<parser::SamCommand>>(std::move(command));
  }

  korvalen_base::task::Poll<std::optional<parser::SamCommand>> write(korvalen_base::task::Context& cx) {
    for (;;) {
      auto state = std::exchange(write_state_, WriteState(Poisoned{}));
      if (std::holds_alternative<GetMessage>(state)) {
        if (write_queue_.empty()) {
          write_state_ = GetMessage{};
          return korvalen_base::task::Pending;
        }
        write_state_ = WriteMessage{std::move(write_queue_.front()), 0};
        write_queue_.pop_front();
        continue;
      }
      if (std::holds_alternative<Poisoned>(state)) {
        KORVALEN_SAM_LOG(log_.get(), korvalen_base::log::Level::Warn, kSocketTarget, "write state is poisoned");
        return end();
      }
      auto& writing = std::get<WriteMessage>(state);
      const auto rest = writing.message.bytes().subspan(writing.offset);
      auto written = stream_.poll_write(cx, rest);
      if (written.is_pending()) {
        write_state_ = std::move(state);
        return korvalen_base::task::Pending;
      }
      auto result = written.take();
      if (!result.ok()) return end();
      if (*result == 0) {
        KORVALEN_SAM_LOG(log_.get(), korvalen_base::log::Level::Debug, kSocketTarget, "wrote zero bytes to socket");
        return end();
      }
      unwritten_ -= *result;
      writing.offset += *result;
      if (writing.offset < writing.message.bytes().size()) {
        write_state_ = std::move(state);
      } else {
        write_state_ = GetMessage{};
      }
    }
  }

  std::optional<parser::SamCommand> end() {
    ended_ = true;
    return std::nullopt;
  }

  typename R::TcpStream stream_;
  std::shared_ptr<parser::SamLogLimiter> log_;
  std::deque<ReplyBuffer> write_queue_;
  std::vector<std::uint8_t> read_buffer_;
  WriteState write_state_ = GetMessage{};
  std::size_t read_offset_ = 0;
  // Bytes queued or being written that the stream has not taken yet.
  std::size_t unwritten_ = 0;
  bool overflowed_ = false;
  bool ended_ = false;
};

}  // namespace korvalen_core::sam::socket
