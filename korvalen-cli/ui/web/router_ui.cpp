/*
 * Runs the console on one background thread and ties its lifetime to the RouterUi object. The
 * constructor only builds the parts; start() binds the port, queues the first accept and the first
 * tick, and then launches the thread. From then on that thread serves the connections and, at each
 * refresh, moves waiting router events into the shared state the sessions read. The destructor
 * ends the loop and joins the thread.
 */
#include "korvalen-cli/ui/web/router_ui.hpp"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>

#include "korvalen-base/log/log.hpp"
#include "korvalen-cli/ui/web/detail/hub.hpp"

namespace korvalen_cli::ui::web {

// Kept at a fixed address behind impl_, because the thread and the timer handler hold plain
// pointers to it.
struct RouterUi::Impl {
  Impl(korvalen_core::events::EventSubscriber subscriber, std::uint16_t wanted_port, std::chrono::seconds refresh,
       korvalen_base::task::Sender<korvalen_base::task::Unit> shutdown_tx, RouterUiLimits limits)
      : events(std::move(subscriber)),
        port(wanted_port),
        refresh_interval(refresh),
        state(std::make_shared<RouterUiState>(std::chrono::steady_clock::now(), refresh, shutdown_tx)),
        shutdown_sender(std::move(shutdown_tx)),
        refresh_timer(io),
        hub(std::make_shared<detail::Hub>(io, state, limits)) {}

  // Every event waiting at a tick is taken in, one after another; none is waited for.
  void drain_events() {
    // One time stamp serves the whole batch, so events drained together count as simultaneous.
    const auto now = std::chrono::steady_clock::now();
    while (auto event = events.router_status()) state->apply(std::move(*event), now);
  }

  void tick() {
    drain_events();
    // Counting from the planned time keeps the ticks from drifting. With a 5 s interval, a tick
    // planned for 5 that runs at 12 would plan 10, already past, so the next one is set to 17 and
    // missed ticks are not made up.
    next_tick += refresh_interval;
    const auto now = std::chrono::steady_clock::now();
    if (next_tick <= now) next_tick = now + refresh_interval;
    refresh_timer.expires_at(next_tick);
    refresh_timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }

  // Declared first because the timer and the hub are constructed from it.
  boost::asio::io_context io{1};
  korvalen_core::events::EventSubscriber events;
  std::uint16_t port;
  std::chrono::seconds refresh_interval;
  std::shared_ptr<RouterUiState> state;
  // The console's own sender; the state holds the one the sessions offer on.
  korvalen_base::task::Sender<korvalen_base::task::Unit> shutdown_sender;
  boost::asio::steady_timer refresh_timer;
  std::chrono::steady_clock::time_point next_tick;
  std::shared_ptr<detail::Hub> hub;
  std::thread thread;
};

RouterUi::RouterUi(korvalen_core::events::EventSubscriber events, std::optional<std::uint16_t> port,
                   std::uint64_t refresh_interval_seconds,
                   korvalen_base::task::Sender<korvalen_base::task::Unit> shutdown_tx, RouterUiLimits limits) {
  // An interval of 0 would make every tick due at once, so it selects the default.
  const auto refresh = refresh_interval_seconds == 0 ? kDefaultRefreshInterval
                                                     : std::chrono::seconds(refresh_interval_seconds);
  impl_ = std::make_unique<Impl>(std::move(events), port.value_or(kDefaultPort), refresh, std::move(shutdown_tx),
                                 limits);
}

RouterUi::~RouterUi() {
  // Not joinable when start() was never called or failed; then there is no loop to end.
  if (impl_->thread.joinable()) {
    boost::asio::post(impl_->io, [hub = impl_->hub, timer = &impl_->refresh_timer] {
      hub->stop();
      timer->cancel();
    });
    impl_->io.stop();
    // The thread has to be finished before impl_ is freed, as it works on it through a plain
    // pointer.
    impl_->thread.join();
  }
}

bool RouterUi::start() {
  auto& acceptor = impl_->hub->acceptor();
  // Bound to the IPv4 loopback address, so other machines cannot connect.
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), impl_->port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure for the
  // log.
  if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    KLOG_WARN("korvalen", "failed to bind to router ui port", KV("port", impl_->port), KV("error", ec.message()));
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  // With port 0 the system picks a free one; the real number is read back here.
  impl_->port = acceptor.local_endpoint(ec).port();
  // Has to be known before the first connection, since the upgrade check compares against it.
  impl_->hub->set_port(impl_->port);
  impl_->hub->accept();
  // Set before the thread exists, so tick() sees it without a lock.
  impl_->next_tick = std::chrono::steady_clock::now();
  // Posted rather than called, so that events are drained on the I/O thread from the first tick
  // on. The timer it arms then keeps io.run() from running out of work.
  boost::asio::post(impl_->io, [impl = impl_.get()] { impl->tick(); });
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  return true;
}

// The wanted port until start() succeeds, then the bound one.
std::uint16_t RouterUi::port() const noexcept { return impl_->port; }

std::shared_ptr<RouterUiState> RouterUi::state() const noexcept { return impl_->state; }

}  // namespace korvalen_cli::ui::web
