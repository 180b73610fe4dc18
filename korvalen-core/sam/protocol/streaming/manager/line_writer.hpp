#pragma once
// The small tasks that answer a SAM socket with one line: written whole, then (unless the socket
// is handed on) its sending side closed and the socket dropped. Hand-written futures rather
// than coroutines, so that every compiler the fuzz targets use builds them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/poll.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/sam/socket/sam_socket.hpp"
#include "korvalen-core/util/socket.hpp"

namespace korvalen_core::sam::protocol::streaming {

// Writes `line` to the socket; done with the write's result. The socket stays in the future for
// its owner to take.
template <class R>
class WriteLine {
 public:
  using Output = korvalen_core::Result<void, error::Error>;

  WriteLine(socket::SamSocket<R> socket, std::string_view line) : socket_(std::move(socket)), line_(line) {}
  WriteLine(WriteLine&& other) noexcept : socket_(std::move(other.socket_)), line_(other.line_) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    // Made at the first poll, once this future has its final place: it points at the stream.
    if (!write_) write_.emplace(socket_.stream(), bytes());
    return write_->poll(cx);
  }

  socket::SamSocket<R>& socket() noexcept { return socket_; }

 private:
  std::span<const std::uint8_t> bytes() const {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line_.data()), line_.size());
  }

  socket::SamSocket<R> socket_;
  std::string_view line_;  // a literal of the program
  std::optional<util::WriteAll<R>> write_;
};

// Writes `line`, ignores a failure, shuts the sending side and drops the socket.
template <class R>
class WriteLineAndClose {
 public:
  using Output = korvalen_base::task::Unit;

  WriteLineAndClose(socket::SamSocket<R> socket, std::string_view line) : write_(std::move(socket), line) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (!written_) {
      if (write_.poll(cx).is_pending()) return korvalen_base::task::Pending;
      written_ = true;
    }
    if (write_.socket().stream().poll_close(cx).is_pending()) return korvalen_base::task::Pending;
    return korvalen_base::task::Unit{};
  }

 private:
  WriteLine<R> write_;
  bool written_ = false;
};

}  // namespace korvalen_core::sam::protocol::streaming
