/*
 * Runs the browser side of the proxy as a chain of futures. start_http_proxy awaits
 * HttpProxy::create and spawns run, which polls AcceptLoop. That loop keeps a handle_connection
 * task for each new connection in a JoinSet; when one yields a rewritten request, the loop opens a
 * SAM stream and spawns connect detached, which sends the request and then relays. AcceptLoop
 * holds only pointers to the session and listener, so the HttpProxy must outlive run.
 */
#include "korvalen-cli/proxy/http/proxy.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include "korvalen-base/log/log.hpp"
#include "korvalen-cli/proxy/http/head_parser.hpp"
#include "korvalen-cli/proxy/http/relay.hpp"
#include "korvalen-cli/proxy/http/response.hpp"

namespace korvalen_cli::proxy::http {

namespace {

using korvalen_base::result::err;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Pending;
using korvalen_base::task::Poll;
using korvalen_base::task::poll_fn;
using korvalen_base::task::Unit;

constexpr const char* kTarget = "korvalen::proxy::http";

// The future's output, or nothing once the deadline has passed first.
template <class F>
class WithDeadline {
 public:
  using Output = std::optional<korvalen_base::task::OutputOf<F>>;
  WithDeadline(F future, std::chrono::nanoseconds deadline) : future_(std::move(future)), timer_(Runtime::timer(deadline)) {}
  Poll<Output> poll(Context& cx) {
    // The timer goes first, so if both are ready in the same pass the result is dropped and the
    // caller sees a timeout. Otherwise both get polled with cx, and either one can wake the task.
    if (timer_.poll(cx).is_ready()) return Output();
    auto p = future_.poll(cx);
    if (p.is_pending()) return Pending;
    return Output(p.take());
  }

 private:
  F future_;
  Runtime::Timer timer_;
};

// A literal IP address skips the resolver; a name gives its usable results in resolver order, and
// an empty vector means that there were none. getaddrinfo blocks the calling thread.
std::vector<korvalen_base::net::SocketAddr> resolve(const std::string& host, std::uint16_t port) {
  if (auto ip = korvalen_base::net::IpAddr::parse(host)) return {korvalen_base::net::SocketAddr(*ip, port)};
  std::vector<korvalen_base::net::SocketAddr> out;
  addrinfo hints{};
  // Without a socket type the resolver may list the same address once per type, and create would
  // try to bind each duplicate.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (auto* a = found; a != nullptr; a = a->ai_next) {
    char text[64];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (auto ip = korvalen_base::net::IpAddr::parse(text)) out.emplace_back(*ip, port);
  }
  ::freeaddrinfo(found);
  return out;
}

// Gives nullopt once everything is written, so a result that tests true means failure. `bytes` is
// only a view: the caller keeps the buffer alive until the coroutine ends.
template <class S>
Async<std::optional<std::string>> write_all_to(S& stream, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await poll_fn([&stream, bytes](Context& cx) { return stream.poll_write(cx, bytes); });
    if (!n.ok()) co_return n.error().to_string();
    // A write of 0 would otherwise repeat forever. A short write is normal: if 4 of 10 bytes are
    // taken, the next pass offers the remaining 6.
    if (*n == 0) co_return std::string("connection closed");
    bytes = bytes.subspan(*n);
  }
  co_return std::nullopt;
}

// `page` is taken by value so that the coroutine frame owns the text the span points into while a
// write is suspended.
Async<void> send_page(Runtime::TcpStream& browser, std::string page) {
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(page.data()), page.size());
  if (auto failure = co_await write_all_to(browser, bytes)) {
    KLOG_DEBUG(kTarget, "failed to send error response to client", KV("error", *failure));
  }
}

// The accept loop as one future: on every pass the branch tried first is chosen at random.
class AcceptLoop {
 public:
  using Output = Unit;
  AcceptLoop(sam_client::SamSession<Runtime>& session, Runtime::TcpListener& listener)
      : session_(&session), listener_(&listener) {}

  Poll<Output> poll(Context& cx) {
    while (true) {
      // `||` stops at the first branch that progresses, so the random order keeps a flood of
      // connections from starving finished requests, or the reverse. Pending is returned only
      // after both branches have run without progress.
      bool accept_first = (Runtime::random_u64() & 1) != 0;
      bool progressed = accept_first ? (accept(cx) || finished(cx)) : (finished(cx) || accept(cx));
      if (!progressed) return Pending;
    }
  }

 private:
  bool accept(Context& cx) {
    // While the backoff lasts the listener is not polled, and the timer is what wakes the task.
    // The reset keeps later passes from polling a timer that has already fired.
    if (backoff_) {
      if (backoff_->poll(cx).is_pending()) return false;
      backoff_.reset();
    }
    auto p = listener_->poll_accept(cx);
    if (p.is_pending()) return false;
    auto accepted = p.take();
    if (!accepted) {
      KLOG_DEBUG(kTarget, "failed to read from socket", KV("error", std::string("accept failed")));
      // Out of descriptors and the like: try again shortly instead of spinning.
      backoff_.emplace(Runtime::timer(std::chrono::milliseconds(100)));
      // True forces another pass, which polls the new timer and so registers its wake-up. With
      // false the loop could go to sleep with a timer that nobody had polled.
      return true;
    }
    requests_.push(HttpProxy::handle_connection(std::move(accepted->first)));
    return true;
  }

  bool finished(Context& cx) {
    if (requests_.is_empty()) return false;
    auto p = requests_.poll_next(cx);
    if (p.is_pending()) return false;
    auto result = p.take();
    // There are two layers: an empty result means that the task itself failed, while an empty
    // optional inside it means that handle_connection has already refused or closed the
    // connection.
    if (!result) {
      KLOG_DEBUG(kTarget, "failed to poll http request", KV("error", std::string("task failed")));
      return true;
    }
    if (*result) {
      // Copied first, because arguments are evaluated in no fixed order and the request is moved
      // in the same call. open_stream is called here but awaited inside connect, so a slow site
      // does not hold up the loop.
      auto host = (*result)->request.host;
      Runtime::spawn(HttpProxy::connect(session_->open_stream(host, 80, 0), std::move((*result)->browser), host,
                                        std::move((*result)->request)));
    }
    return true;
  }

  sam_client::SamSession<Runtime>* session_;
  Runtime::TcpListener* listener_;
  Runtime::JoinSet<std::optional<AcceptedRequest>> requests_;
  std::optional<Runtime::Timer> backoff_;
};

}  // namespace

Async<korvalen_base::result::Result<HttpProxy, HttpProxyStartError>> HttpProxy::create(config::HttpProxyConfig config,
                                                                                       std::uint16_t sam_port,
                                                                                       std::optional<ReadySender> ready) {
  KLOG_INFO(kTarget, "starting http proxy", KV("host", config.host), KV("port", config.port));
  sam_client::SessionOptions options;
  options.nickname = "http-proxy";
  options.sam_port = sam_port;
  options.publish = false;
  auto session = co_await sam_client::SamSession<Runtime>::create(std::move(options));
  if (!session.ok()) co_return err(HttpProxyStartError{"Sam(" + session.error().debug() + ")"});
  auto addresses = resolve(config.host, config.port);
  if (addresses.empty()) co_return err(HttpProxyStartError{"Io(could not resolve to any address)"});
  std::string failure;
  // The first address that binds wins. If a name gives two addresses and the first is taken, the
  // second is still tried; `failure` keeps just the last error.
  for (const auto& address : addresses) {
    auto listener = Runtime::TcpListener::try_bind(address);
    if (listener.ok()) {
      // Sent only once the port is bound. A receiver that has gone away does not stop the start,
      // hence the ignored result.
      if (ready) (void)ready->send(Unit{});
      co_return HttpProxy(std::move(*session), std::move(*listener));
    }
    failure = listener.error();
  }
  co_return err(HttpProxyStartError{"Io(" + failure + ")"});
}

Async<void> HttpProxy::run() {
  co_await AcceptLoop(session_, listener_);
}

Async<std::variant<ProxyRequest, HttpProxyError>> HttpProxy::read_request(Runtime::TcpStream& browser) {
  std::vector<std::uint8_t> buffer(kReadBuffer, 0);
  std::size_t n = 0;
  RequestHead head;
  while (true) {
    auto free = std::span<std::uint8_t>(buffer).subspan(n);
    auto read = co_await poll_fn([&browser, free](Context& cx) { return browser.poll_read(cx, free); });
    if (!read.ok()) co_return HttpProxyError{HttpProxyError::Kind::Io, std::errc::io_error};
    // Reached when the browser closes early, and also when the buffer is full: `free` is then
    // empty and the read gives 0. A head that does not fit in kReadBuffer therefore ends as an Io
    // error, which gets no page.
    if (*read == 0) co_return HttpProxyError{HttpProxyError::Kind::Io, std::errc::broken_pipe};
    n += *read;
    // `head` serves only to find the status here; parse_request parses the same bytes again for
    // its own views.
    auto status = parse_head(std::span<const std::uint8_t>(buffer.data(), n), head);
    if (status == HeadStatus::Invalid) co_return HttpProxyError{HttpProxyError::Kind::Malformed};
    if (status == HeadStatus::Complete) break;
  }
  // Cuts off the unused zero bytes, which parse_request would otherwise take for body data. Body
  // bytes that arrived with the head stay.
  buffer.resize(n);
  co_return parse_request(std::move(buffer));
}

Async<std::optional<AcceptedRequest>> HttpProxy::handle_connection(Runtime::TcpStream browser) {
  // One deadline covers the whole head, so a browser that trickles single bytes does not extend
  // it. The reading coroutine, which refers to `browser`, is destroyed with this statement, so
  // `browser` can be moved below.
  auto outcome = co_await WithDeadline(read_request(browser), kRequestDeadline);
  if (!outcome) co_return std::nullopt;  // the deadline: closed without a byte
  if (auto* request = std::get_if<ProxyRequest>(&*outcome)) {
    co_return AcceptedRequest{std::move(browser), std::move(*request)};
  }
  const auto& error = std::get<HttpProxyError>(*outcome);
  KLOG_DEBUG(kTarget, "failed to handle inbound http request", KV("error", error.debug()));
  if (const char* message = refusal_message(error)) {
    co_await send_page(browser, response::error_response(message, response::kBadRequest));
  }
  co_return std::nullopt;
}

Async<void> HttpProxy::connect(Async<sam_client::SamResult<sam_client::SamStream<Runtime>>> open,
                               Runtime::TcpStream browser, std::string host, ProxyRequest request) {
  auto stream = co_await open;
  if (!stream.ok()) {
    KLOG_DEBUG(kTarget, "failed to connect to destination", KV("error", stream.error().debug()));
    // The host has passed is_i2p_host and holds only letters, digits, '-' and '.', which matters
    // because error_response does not escape it.
    co_await send_page(browser,
                       response::error_response("Failed to establish connection to " + host, response::kInternalServerError));
    co_return;
  }
  // Must finish before the relay starts, since Relay forwards only body bytes still to be read
  // from the browser. Once part of the request may have gone out, a failure just closes both ends.
  if (co_await write_all_to(*stream, request.bytes)) co_return;
  co_await Relay<sam_client::SamStream<Runtime>, Runtime::TcpStream>(*stream, browser, request.body);
}

Async<void> start_http_proxy(config::HttpProxyConfig config, std::uint16_t sam_port, std::optional<ReadySender> ready) {
  auto proxy = co_await HttpProxy::create(std::move(config), sam_port, std::move(ready));
  if (!proxy.ok()) {
    KLOG_WARN("korvalen", "failed to start http proxy", KV("error", proxy.error().debug()));
    co_return;
  }
  // The HttpProxy is a parameter, not a capture: parameters live in the coroutine frame, whereas
  // captures would die with the temporary lambda at the end of this statement.
  Runtime::spawn([](HttpProxy running) -> Async<void> { co_await running.run(); }(std::move(*proxy)));
}

}  // namespace korvalen_cli::proxy::http
