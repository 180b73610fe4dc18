// One WebSocket session: a status push at once and then every refresh interval (never a second
// one while the previous is still being written, so a browser that stops reading holds one
// message, not a queue), and the browser's commands.

#include "korvalen-cli/ui/web/detail/ws_session.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "korvalen-cli/ui/web/command.hpp"

namespace korvalen_cli::ui::web::detail {
namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(ConnectionSlot slot, boost::asio::ip::tcp::socket socket)
      : slot_(std::move(slot)), ws_(std::move(socket)), timer_(slot_.hub().io()) {}

  void accept(boost::beast::http::request<boost::beast::http::empty_body> request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(slot_.hub().limits().max_message_bytes);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // an upgrade that does not complete ends silently
      self->next_tick_ = Clock::now();
      self->tick();
      self->read();
    });
  }

 private:
  void tick() {
    if (ended_) return;
    push();
    const auto period = slot_.hub().state()->refresh_interval();
    const auto now = Clock::now();
    next_tick_ += period;
    if (next_tick_ <= now) next_tick_ = now + period;
    timer_.expires_at(next_tick_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->tick();
    });
  }

  void push() {
    if (writing_) return;
    outgoing_ = slot_.hub().state()->status_message(Clock::now());
    writing_ = true;
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(outgoing_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) self->end();
    });
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == websocket::error::closed) {
      // A closing message's reason is read like any other message.
      const auto& reason = ws_.reason().reason;
      handle(std::string_view(reason.data(), reason.size()));
      return end();
    }
    // Any other failure (also a message over the limit, which the stream has already answered
    // with a close) leaves the stream unusable.
    if (ec) return end();
    const auto data = buffer_.cdata();
    handle(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer_.consume(buffer_.size());
    read();
  }

  void handle(std::string_view payload) {
    const Command command = parse_command(payload);
    if (std::holds_alternative<GracefulShutdown>(command)) {
      (void)slot_.hub().state()->offer_graceful_shutdown();
    } else if (std::holds_alternative<ForcefulShutdown>(command)) {
      std::_Exit(0);
    } else if (const auto* unknown = std::get_if<UnknownCommand>(&command)) {
      slot_.hub().warn_unknown_command(unknown->action);
    }
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  ConnectionSlot slot_;
  websocket::stream<beast::tcp_stream> ws_;
  boost::asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::string outgoing_;
  Clock::time_point next_tick_;
  bool writing_ = false;
  bool ended_ = false;
};

}  // namespace

void start_websocket(ConnectionSlot slot, boost::asio::ip::tcp::socket socket,
                     boost::beast::http::request<boost::beast::http::empty_body> request) {
  std::make_shared<WsSession>(std::move(slot), std::move(socket))->accept(std::move(request));
}

}  // namespace korvalen_cli::ui::web::detail
