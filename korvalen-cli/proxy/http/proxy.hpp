#pragma once
// The HTTP proxy for .i2p and .b32.i2p sites: one SAM stream session "http-proxy" at the
// router's bridge, a browser-facing listener, one task per browser connection to read and
// rewrite its one request (10 s, 8,192 bytes), and one detached task per accepted request that
// opens a SAM stream to the site and relays: the request body (to its end, no further) one way,
// the site's answer the other.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-cli/config/records.hpp"
#include "korvalen-cli/proxy/http/request.hpp"
#include "korvalen-cli/sam_client/client.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"

namespace korvalen_cli::proxy::http {

using Runtime = korvalen_runtime::runtime::AsyncRuntime;
using ReadySender = korvalen_base::task::OneshotSender<korvalen_base::task::Unit>;

inline constexpr std::size_t kReadBuffer = 8192;
inline constexpr std::size_t kCopyBuffer = 8192;
inline constexpr std::chrono::seconds kRequestDeadline{10};

struct HttpProxyStartError {
  std::string text;
  std::string debug() const { return text; }
};

struct AcceptedRequest {
  Runtime::TcpStream browser;
  ProxyRequest request;
};

class HttpProxy {
 public:
  // Logs "starting http proxy", creates the SAM session, binds the listener, then sends the
  // ready signal; on failure the sender is dropped unsent.
  static korvalen_base::task::Async<korvalen_base::result::Result<HttpProxy, HttpProxyStartError>> create(
      config::HttpProxyConfig config, std::uint16_t sam_port, std::optional<ReadySender> ready);

  // The accept loop; never ends.
  korvalen_base::task::Async<void> run();

  std::optional<korvalen_base::net::SocketAddr> local_address() const { return listener_.local_address(); }

  // Reads one request head (and the body bytes that came with it) and rewrites it.
  static korvalen_base::task::Async<std::variant<ProxyRequest, HttpProxyError>> read_request(Runtime::TcpStream& browser);
  // One browser connection: its request, or nothing (refused with a page, or closed).
  static korvalen_base::task::Async<std::optional<AcceptedRequest>> handle_connection(Runtime::TcpStream browser);
  // Opens the stream, writes the request and relays until the site's answer ends.
  static korvalen_base::task::Async<void> connect(
      korvalen_base::task::Async<sam_client::SamResult<sam_client::SamStream<Runtime>>> open, Runtime::TcpStream browser,
      std::string host, ProxyRequest request);

  HttpProxy(HttpProxy&&) = default;
  HttpProxy& operator=(HttpProxy&&) = default;

 private:
  HttpProxy(sam_client::SamSession<Runtime> session, Runtime::TcpListener listener)
      : session_(std::move(session)), listener_(std::move(listener)) {}

  sam_client::SamSession<Runtime> session_;
  Runtime::TcpListener listener_;
};

// The front end's start task: HttpProxy::create, then the run task spawned on success, or WARN
// "failed to start http proxy" on target `korvalen`.
korvalen_base::task::Async<void> start_http_proxy(config::HttpProxyConfig config, std::uint16_t sam_port,
                                                  std::optional<ReadySender> ready);

}  // namespace korvalen_cli::proxy::http
