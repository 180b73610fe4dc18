#pragma once
// Internal to the console: what its I/O thread shares among the listener and the sessions. Every
// member is touched on that one thread only, except the state, which has its own mutex.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "korvalen-base/log/rate_limit.hpp"
#include "korvalen-cli/ui/web/router_ui.hpp"
#include "korvalen-cli/ui/web/state.hpp"

namespace korvalen_cli::ui::web::detail {

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  Hub(boost::asio::io_context& io, std::shared_ptr<RouterUiState> state, RouterUiLimits limits)
      : io_(io), acceptor_(io), retry_timer_(io), state_(std::move(state)), limits_(limits),
        log_clock_start_(std::chrono::steady_clock::now()) {}

  boost::asio::io_context& io() noexcept { return io_; }
  boost::asio::ip::tcp::acceptor& acceptor() noexcept { return acceptor_; }
  const std::shared_ptr<RouterUiState>& state() const noexcept { return state_; }
  const RouterUiLimits& limits() const noexcept { return limits_; }
  std::uint16_t port() const noexcept { return port_; }
  void set_port(std::uint16_t port) noexcept { port_ = port; }

  // Accepts while fewer than the limit of connections are open; a connection that ends frees
  // its slot and accepting resumes.
  void accept();
  void connection_closed();
  void stop();

  // WARN "uknown command", at most once a second, with the lines held back as `suppressed`.
  void warn_unknown_command(const std::optional<std::string>& action);

 private:
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  std::shared_ptr<RouterUiState> state_;
  RouterUiLimits limits_;
  std::uint16_t port_ = 0;
  std::size_t connections_ = 0;
  bool accepting_ = false;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point log_clock_start_;
  korvalen_base::log::RateLimit unknown_command_log_{std::chrono::seconds(1)};
  korvalen_base::log::RateLimit serve_error_log_{std::chrono::seconds(10)};
};

// Holds one of the hub's connection slots for as long as it lives; moves with the connection
// from its HTTP session to its WebSocket session.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    if (hub_) hub_->connection_closed();
  }
  Hub& hub() const noexcept { return *hub_; }

 private:
  std::shared_ptr<Hub> hub_;
};

// Serves one accepted connection: requests for the page, 404s, and the WebSocket upgrade.
void serve_http(ConnectionSlot slot, boost::asio::ip::tcp::socket socket);

}  // namespace korvalen_cli::ui::web::detail
