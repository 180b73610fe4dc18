#pragma once
// The last line the SAM server writes to a client it turns away (DUPLICATE_ID, DUPLICATE_DEST,
// INVALID_KEY, an unresolved STREAM CONNECT): a detached task that writes the whole line,
// ignores a write error and closes the connection. Half-written lines die with the connection
// after 10 s, so a client that never reads cannot keep the task.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "korvalen-base/task/future.hpp"
#include "korvalen-core/sam/socket/sam_socket.hpp"

namespace korvalen_core::sam {

inline constexpr std::chrono::seconds kFinalReplyLimit{10};

template <class R>
class FinalReply {
 public:
  using Output = korvalen_base::task::Unit;

  FinalReply(socket::SamSocket<R> socket, std::string line)
      : stream_(std::move(socket).into_stream()), line_(std::move(line)), deadline_(R::timer(kFinalReplyLimit)) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (deadline_.poll(cx).is_ready()) return Output{};
    while (offset_ < line_.size()) {
      const auto rest = std::span(reinterpret_cast<const std::uint8_t*>(line_.data()), line_.size()).subspan(offset_);
      auto written = stream_.poll_write(cx, rest);
      if (written.is_pending()) return korvalen_base::task::Pending;
      auto result = written.take();
      if (!result.ok() || *result == 0) return Output{};
      offset_ += *result;
    }
    auto closed = stream_.poll_close(cx);
    if (closed.is_pending()) return korvalen_base::task::Pending;
    return Output{};
  }

 private:
  typename R::TcpStream stream_;
  std::string line_;
  std::size_t offset_ = 0;
  typename R::Timer deadline_;
};

template <class R>
void write_final_reply(socket::SamSocket<R> socket, std::string line) {
  R::spawn(FinalReply<R>(std::move(socket), std::move(line)));
}

}  // namespace korvalen_core::sam
