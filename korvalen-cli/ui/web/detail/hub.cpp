/*
 * Accepts connections up to a limit and keeps the log quiet about repeated failures. Each accepted
 * socket travels with a ConnectionSlot, whose destruction calls connection_closed and so restarts
 * accepting. accepting_ keeps at most one accept or retry pending, however many callers ask.
 */
#include "korvalen-cli/ui/web/detail/hub.hpp"

#include "korvalen-base/log/log.hpp"
#include "korvalen-cli/ui/web/command.hpp"

namespace korvalen_cli::ui::web::detail {

namespace {
constexpr std::string_view kTarget = "korvalen";
}

void Hub::accept() {
  if (accepting_ || stopped_ || connections_ >= limits_.max_connections) return;
  accepting_ = true;
  acceptor_.async_accept([self = shared_from_this()](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
    self->accepting_ = false;
    if (self->stopped_ || ec == boost::asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory for a moment: say so now and then, and try again shortly.
      if (const auto held = self->serve_error_log_.admit(std::chrono::steady_clock::now() - self->log_clock_start_)) {
        KLOG_WARN(kTarget, "failed to serve web ui", KV("error", ec.message()), KV("suppressed", *held));
      }
      // Stays set during the wait, so a connection that closes meanwhile cannot start a second
      // accept beside the retry.
      self->accepting_ = true;
      self->retry_timer_.expires_after(std::chrono::seconds(1));
      // The error code is not needed: after stop() the cancelled wait still lands in accept(),
      // which returns at once.
      self->retry_timer_.async_wait([self](boost::system::error_code) {
        self->accepting_ = false;
        self->accept();
      });
      return;
    }
    // Counted before the slot exists, since the slot's destructor takes the count back.
    ++self->connections_;
    serve_http(ConnectionSlot(self), std::move(socket));
    self->accept();
  });
}

void Hub::connection_closed() {
  // Lowered first, or accept() would still see the limit reached.
  --connections_;
  accept();
}

void Hub::stop() {
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_timer_.cancel();
}

void Hub::warn_unknown_command(const std::optional<std::string>& action) {
  if (const auto held = unknown_command_log_.admit(std::chrono::steady_clock::now() - log_clock_start_)) {
    KLOG_WARN(kTarget, "uknown command", KV("command", optional_text(action)), KV("suppressed", *held));
  }
}

}  // namespace korvalen_cli::ui::web::detail
