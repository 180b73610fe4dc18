/*
 * Carries out one command at a time over a socket that it owns. open() connects and sends the
 * greeting through request(), which chains write_all, read_line and parse_reply and turns a failed
 * step into a SamClientError. read_line and take_pending share pending_, the bytes read but not
 * yet handed out. The member coroutines hold `this` while suspended, so the object must stay in
 * place until they finish, and two requests must not overlap on one connection.
 */
#pragma once
// One TCP connection to the SAM bridge: writes command lines and reads reply lines of at most
// 4,095 bytes, whatever way the bridge splits them across reads. Bytes that arrive after a
// reply line stay in `pending` (after a STREAM CONNECT they are the stream's first bytes).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalen-base/task/net.hpp"
#include "korvalen-base/result/result.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-cli/sam_client/error.hpp"
#include "korvalen-cli/sam_client/reply.hpp"

namespace korvalen_cli::sam_client {

inline constexpr std::size_t kMaxReplyLine = 4095;

template <class T>
using SamResult = korvalen_base::result::Result<T, SamClientError>;

template <class R>
class SamConnection {
 public:
  using TcpStream = typename R::TcpStream;

  SamConnection(TcpStream stream) : stream_(std::move(stream)) {}

  // Connects to 127.0.0.1 at `port` and completes "HELLO VERSION".
  static korvalen_base::task::Async<SamResult<SamConnection>> open(std::uint16_t port) {
    using korvalen_base::result::err;
    auto address = korvalen_base::net::SocketAddr(korvalen_base::net::IpAddr::loopback_v4(), port);
    auto stream = co_await TcpStream::connect(address);
    if (!stream) co_return err(SamClientError{SamClientError::Kind::Connect, address.to_string()});
    SamConnection connection(std::move(*stream));
    // Awaited to its end before the connection is moved out, because request() refers to this
    // object by address.
    auto hello = co_await connection.request("HELLO VERSION\n", "HELLO", "REPLY");
    if (!hello.ok()) co_return err(std::move(hello).error());
    co_return std::move(connection);
  }

  // Sends `line` and reads one reply, which must start with the two words and carry RESULT=OK.
  korvalen_base::task::Async<SamResult<SamReply>> request(std::string line, std::string first, std::string second) {
    using korvalen_base::result::err;
    auto sent = co_await write_all(std::move(line));
    if (!sent.ok()) co_return err(std::move(sent).error());
    auto text = co_await read_line();
    if (!text.ok()) co_return err(std::move(text).error());
    auto reply = parse_reply(*text);
    // The words are checked before RESULT, so SESSION STATUS RESULT=OK in answer to a HELLO is
    // Malformed, not a success.
    if (!reply || reply->first != first || reply->second != second) {
      co_return err(SamClientError{SamClientError::Kind::Malformed, reply ? reply->first + " " + reply->second : ""});
    }
    auto result = reply->get("RESULT");
    if (!result || *result != "OK") {
      std::string detail(result ? *result : std::string_view("no RESULT"));
      // For example, RESULT=CANT_REACH_PEER with MESSAGE="no route" gives the detail
      // CANT_REACH_PEER (no route).
      if (auto message = reply->get("MESSAGE")) detail += " (" + std::string(*message) + ")";
      co_return err(SamClientError{SamClientError::Kind::Refused, std::move(detail)});
    }
    co_return std::move(*reply);
  }

  korvalen_base::task::Async<SamResult<korvalen_base::result::Ok>> write_all(std::string bytes) {
    using korvalen_base::result::err;
    // A view into `bytes`, which is a by-value parameter and so lives in the coroutine frame
    // across suspensions.
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    while (!rest.empty()) {
      auto written = co_await korvalen_base::task::poll_fn(
          [this, rest](korvalen_base::task::Context& cx) { return stream_.poll_write(cx, rest); });
      if (!written.ok()) co_return err(SamClientError{SamClientError::Kind::Io, written.error().to_string()});
      // A write of zero bytes makes no progress; without this exit the loop could repeat it
      // forever.
      if (*written == 0) co_return err(SamClientError{SamClientError::Kind::Closed, ""});
      rest = rest.subspan(*written);
    }
    co_return korvalen_base::result::Ok{};
  }

  // The next line without its line feed (and without a carriage return before it).
  korvalen_base::task::Async<SamResult<std::string>> read_line() {
    using korvalen_base::result::err;
    while (true) {
      auto end = std::find(pending_.begin(), pending_.end(), std::uint8_t('\n'));
      if (end != pending_.end()) {
        std::string line(pending_.begin(), end);
        pending_.erase(pending_.begin(), end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Measured after the carriage return is gone, so 4,095 bytes plus \r\n still pass.
        if (line.size() > kMaxReplyLine) co_return err(SamClientError{SamClientError::Kind::LineTooLong, ""});
        co_return line;
      }
      // With no line feed yet, 4,096 waiting bytes can still be a full line of 4,095 and its
      // carriage return; 4,097 cannot, so reading stops here instead of growing the buffer.
      if (pending_.size() > kMaxReplyLine + 1) co_return err(SamClientError{SamClientError::Kind::LineTooLong, ""});
      std::uint8_t buffer[kMaxReplyLine + 1];
      auto read = co_await korvalen_base::task::poll_fn([this, &buffer](korvalen_base::task::Context& cx) {
        return stream_.poll_read(cx, std::span<std::uint8_t>(buffer, sizeof buffer));
      });
      if (!read.ok()) co_return err(SamClientError{SamClientError::Kind::Io, read.error().to_string()});
      if (*read == 0) co_return err(SamClientError{SamClientError::Kind::Closed, ""});
      pending_.insert(pending_.end(), buffer, buffer + *read);
    }
  }

  TcpStream& stream() { return stream_; }
  // Leaves pending_ empty. A caller that moves the socket out takes these bytes too, or the start
  // of the stream would be lost.
  std::vector<std::uint8_t> take_pending() { return std::exchange(pending_, {}); }

 private:
  TcpStream stream_;
  std::vector<std::uint8_t> pending_;
};

}  // namespace korvalen_cli::sam_client
