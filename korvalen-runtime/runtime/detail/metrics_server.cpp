/*
 * Serves the recorder's metrics over HTTP, one request per connection. MetricsServer::poll accepts
 * streams and puts a serve_connection coroutine for each into connections_. That coroutine reads
 * up to the blank line ending the request head, has response_for build the whole reply as one
 * string, and sends it with write_all. A single timer runs through both reading and writing.
 */
#include "korvalen-runtime/runtime/detail/metrics_server.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "korvalen-base/task/async.hpp"

namespace korvalen_runtime::runtime::detail {

namespace {

using ReadStep = std::optional<IoResult<std::size_t>>;  // nullopt: the deadline passed

korvalen_base::task::Async<bool> write_all(TcpStream& stream, std::span<const std::uint8_t> bytes, Timer& deadline) {
  while (!bytes.empty()) {
    ReadStep step = co_await korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx) -> korvalen_base::task::Poll<ReadStep> {
      // Checked before the socket, so a peer that keeps it ready still runs into the deadline.
      if (deadline.poll(cx).is_ready()) return ReadStep();
      auto written = stream.poll_write(cx, bytes);
      if (written.is_pending()) return korvalen_base::task::Pending;
      return ReadStep(written.take());
    });
    // Tested in this order: deadline passed, I/O error, then a write that made no progress, which
    // would otherwise loop.
    if (!step || !*step || **step == 0) co_return false;
    bytes = bytes.subspan(**step);
  }
  co_return true;
}

std::string response_for(std::string_view method, const korvalen_base::metrics::Recorder& recorder) {
  if (method != "GET" && method != "HEAD") {
    return "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  const std::string body = recorder.render_prometheus();
  std::string response = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      body.size());
  // HEAD gets the same headers, with the Content-Length of the body it leaves out.
  if (method == "GET") response += body;
  return response;
}

korvalen_base::task::Async<void> serve_connection(TcpStream stream, std::shared_ptr<korvalen_base::metrics::Recorder> recorder) {
  std::array<std::uint8_t, MetricsServer::kMaxRequestHead> head{};
  std::size_t used = 0;
  // Shared by the whole exchange: a client that takes 8 s to send its head leaves 2 s for the
  // response.
  Timer deadline(MetricsServer::kRequestDeadline);
  std::string_view received;
  for (;;) {
    ReadStep step = co_await korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx) -> korvalen_base::task::Poll<ReadStep> {
      if (deadline.poll(cx).is_ready()) return ReadStep();
      auto read = stream.poll_read(cx, std::span(head).subspan(used));
      if (read.is_pending()) return korvalen_base::task::Pending;
      return ReadStep(read.take());
    });
    if (!step || !*step || **step == 0) co_return;
    used += **step;
    received = std::string_view(reinterpret_cast<const char*>(head.data()), used);
    // Searches everything received so far, since the blank line may be split across two reads.
    if (received.find("\r\n\r\n") != std::string_view::npos) break;
    // Comes after the search, so a head of exactly 8192 bytes is still answered. Going on with a
    // full buffer would read into an empty span.
    if (used == head.size()) co_return;  // request head too large
  }
  // "GET /metrics HTTP/1.1" gives "GET"; the path is not looked at. Without a space the whole text
  // is taken, matches neither method and gets the 405.
  const std::string_view method = received.substr(0, received.find(' '));
  const std::string response = response_for(method, *recorder);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(response.data());
  if (!co_await write_all(stream, std::span(bytes, response.size()), deadline)) co_return;
  (void)co_await korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx) { return stream.poll_close(cx); });
}

}  // namespace

// Never completes: each return is Pending, from either the retry timer or the listener.
korvalen_base::task::Poll<korvalen_base::task::Unit> MetricsServer::poll(korvalen_base::task::Context& cx) {
  // Collects finished connections first, so that they no longer count towards kMaxConnections
  // below.
  while (connections_.poll_next(cx).is_ready()) {
  }
  for (;;) {
    if (retry_) {
      if (retry_->poll(cx).is_pending()) return korvalen_base::task::Pending;
      retry_.reset();
    }
    auto accepted = listener_.poll_accept(cx);
    if (accepted.is_pending()) return korvalen_base::task::Pending;
    if (!*accepted) {
      // Accepting failed (for example no descriptors left); try again a little later.
      retry_.emplace(kAcceptRetry);
      // Back to the top to poll the new timer at once; returning here would leave it unpolled,
      // with nothing to wake this task.
      continue;
    }
    auto [stream, peer] = std::move(**accepted);
    // With 32 connections open, the next one is closed without a response, and accepting goes on.
    if (connections_.len() >= kMaxConnections) continue;  // dropping the stream closes it
    connections_.push(serve_connection(std::move(stream), recorder_));
  }
}

}  // namespace korvalen_runtime::runtime::detail
