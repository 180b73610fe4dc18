#pragma once
// RouterUi: the local web console. It listens on 127.0.0.1 only, serves the page at "/" and the
// status feed at "/ws", takes the router's status events into its shared state once per
// refresh interval and hands the page's graceful shutdown requests to the front end. It runs
// on an I/O thread of its own, so that a browser never waits on the router's executor and the
// router never waits on a browser.
//
//   RouterUi ui(std::move(subscriber), settings.port, settings.refresh_interval, web_console_tx);
//   ui.start();   // false (and a WARN line) when the port cannot be bound; the router runs on

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "korvalen-base/task/channel.hpp"
#include "korvalen-cli/ui/web/state.hpp"
#include "korvalen-core/events/event_manager.hpp"

namespace korvalen_cli::ui::web {

struct RouterUiLimits {
  // Connections served at once (page loads and WebSocket sessions); more wait to be accepted.
  std::size_t max_connections = 32;
  // A request head must be whole within this many bytes and this time.
  std::size_t max_head_bytes = 8 * 1024;
  std::chrono::milliseconds head_timeout{10'000};
  // A larger incoming WebSocket message closes that session.
  std::size_t max_message_bytes = 4 * 1024;
};

class RouterUi {
 public:
  static constexpr std::uint16_t kDefaultPort = 7657;
  static constexpr std::chrono::seconds kDefaultRefreshInterval{10};

  // An absent port is 7657; a refresh interval of 0 is 10 seconds. `started` is now.
  RouterUi(korvalen_core::events::EventSubscriber events, std::optional<std::uint16_t> port,
           std::uint64_t refresh_interval_seconds, korvalen_base::task::Sender<korvalen_base::task::Unit> shutdown_tx,
           RouterUiLimits limits = {});
  ~RouterUi();
  RouterUi(const RouterUi&) = delete;
  RouterUi& operator=(const RouterUi&) = delete;

  // Binds "127.0.0.1:<port>" and starts serving and taking in events. On a bind failure it logs
  // WARN "failed to bind to router ui port" and returns false; nothing listens then.
  bool start();

  // The bound port (the configured one, or the kernel's pick for port 0).
  std::uint16_t port() const noexcept;
  std::shared_ptr<RouterUiState> state() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvalen_cli::ui::web
