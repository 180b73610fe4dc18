// One accepted connection until it ends or becomes a WebSocket: request heads bounded in size
// and time, the page at "/", the upgrade at "/ws", 404 with an empty body elsewhere.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "korvalen-cli/ui/web/detail/hub.hpp"
#include "korvalen-cli/ui/web/detail/ws_session.hpp"
#include "korvalen-cli/ui/web/page.hpp"
#include "korvalen-cli/ui/web/upgrade_check.hpp"

namespace korvalen_cli::ui::web::detail {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Request = http::request<http::empty_body>;

// The session owns itself: the handler of the pending read or write holds the shared pointer. Once
// no operation is pending the object is destroyed, and its slot, if still held, goes back to the
// hub.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // slot_ has to stay declared before buffer_, whose size limit is read through it.
  HttpSession(ConnectionSlot slot, boost::asio::ip::tcp::socket socket)
      : slot_(std::move(slot)), stream_(std::move(socket)), buffer_(2 * slot_.hub().limits().max_head_bytes) {}

  void read() {
    const auto& limits = slot_.hub().limits();
    // A parser serves one message only, so each request gets a fresh one. buffer_ is kept, because
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
    // A request that carries a body fails the read, and on_read then closes without a response.
    parser_->body_limit(0);
    // The deadline also covers the wait for the next request on a kept connection and the writing
    // of the response, until the next read() sets a new one.
    stream_.expires_after(limits.head_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

 private:
  void on_read(beast::error_code ec) {
    if (ec) {
      close();
      return;
    }
    Request request = parser_->release();
    // This view points into request, which therefore has to outlive path.
    std::string_view path(request.target().data(), request.target().size());
    // "/ws?x=1" is matched as "/ws".
    if (const auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);

    // The path is judged before the method, so a POST to an unknown path gets 404 and a POST to
    // "/" gets 405.
    if (path != "/" && path != "/ws") return respond(request, http::status::not_found, {});
    if (request.method() != http::verb::get) return respond(request, http::status::method_not_allowed, {});
    if (path == "/") return respond(request, http::status::ok, index_page(), "text/html; charset=utf-8");

    if (!beast::websocket::is_upgrade(request)) return respond(request, http::status::bad_request, {});
    if (!may_upgrade(request)) return respond(request, http::status::forbidden, {}, {}, /*keep_alive=*/false);
    stream_.expires_never();
    // Moving the slot out leaves this session's slot empty, so its destructor does not report the
    // connection as closed while the WebSocket session still uses it.
    start_websocket(std::move(slot_), stream_.release_socket(), std::move(request));
  }

  bool may_upgrade(const Request& request) const {
    // A repeated header would leave it open which value counts, so duplicates are refused. A
    // missing Origin is allowed this far and reaches upgrade_allowed as nullopt.
    if (request.count(http::field::host) != 1 || request.count(http::field::origin) > 1) return false;
    const auto host = request[http::field::host];
    std::optional<std::string_view> origin;
    if (const auto found = request.find(http::field::origin); found != request.end()) {
      origin = std::string_view(found->value().data(), found->value().size());
    }
    return upgrade_allowed(std::string_view(host.data(), host.size()), origin, slot_.hub().port());
  }

  void respond(const Request& request, http::status status, std::string_view body,
               std::string_view content_type = {}, bool keep_alive = true) {
    // The response is a member because the asynchronous write reads from it until the handler
    // runs.
    response_.emplace(status, request.version());
    if (!content_type.empty()) response_->set(http::field::content_type, content_type);
    response_->body().assign(body.data(), body.size());
    // The connection stays open only if both the caller and the client's request want it.
    response_->keep_alive(keep_alive && request.keep_alive());
    // Sets the length header from the body, so it has to follow the body assignment.
    response_->prepare_payload();
    http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->response_->keep_alive()) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  ConnectionSlot slot_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
};

}  // namespace

void serve_http(ConnectionSlot slot, boost::asio::ip::tcp::socket socket) {
  std::make_shared<HttpSession>(std::move(slot), std::move(socket))->read();
}

}  // namespace korvalen_cli::ui::web::detail
