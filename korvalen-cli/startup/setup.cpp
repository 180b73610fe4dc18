/*
 * Takes the program from parsed arguments to a running router in one coroutine, returning early
 * when a step it depends on fails. A stoppable step loads the configuration, a reseed may then add
 * routers to it, and only afterwards is it moved into the router's own record. Whatever later
 * steps need, such as tunnels, proxy and port forwarding, is therefore copied out before that
 * move. Ctrl-C during loading or reseeding yields ShutDownDuringStartup, while success hands over
 * the router, its events, the port mapper and the interrupt receiver together.
 */
#include "korvalen-cli/startup/setup.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <memory>

#include "korvalen-cli/address_book/manager.hpp"
#include "korvalen-cli/config/config.hpp"
#include "korvalen-cli/proxy/http/proxy.hpp"
#include "korvalen-cli/logger/filter_text.hpp"
#include "korvalen-cli/logger/install.hpp"
#include "korvalen-cli/signal/interrupt.hpp"
#include <fmt/format.h>

#include "korvalen-cli/startup/bind_check.hpp"
#include "korvalen-cli/startup/interruptible.hpp"
#include "korvalen-cli/startup/reseed_step.hpp"
#include "korvalen-cli/startup/router_config.hpp"
#include "korvalen-cli/storage/atomic_file.hpp"
#include "korvalen-cli/startup/store_router_infos.hpp"
#include "korvalen-cli/startup/tunnels.hpp"
#include "korvalen-cli/storage/router_storage.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"

namespace korvalen_cli::startup {
namespace {

using korvalen_core::err;
using korvalen_core::Result;
using korvalen_runtime::reseeder::ReseedError;

constexpr std::string_view kTarget = "korvalen";

// For states that start-up cannot report as a ProcessError. _Exit runs no destructors or exit
// handlers and need not flush streams, hence the explicit flush before it.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::fflush(stderr);
  std::_Exit(101);
}

// The view borrows the string inside the optional, so that optional must outlive every use of the
// result.
std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The configuration and how many of its stored router infos the profile storage keeps.
struct Loaded {
  Result<config::Config, config::CliError> config;
  // Stays 0 when parsing failed or a stop was requested before the count began.
  std::size_t usable_routers = 0;
};

// Made outside the coroutine, so that the step owns a plain copy of the arguments.
std::function<Loaded(const std::atomic<bool>&)> loading_step(const args::Arguments& arguments) {
  return [arguments](const std::atomic<bool>& stop) {
    auto parsed = config::Config::parse(arguments, &stop);
    std::size_t usable = 0;
    // Counting is skipped after a stop because setup returns on an interrupt without looking at
    // the number. Relaxed order is enough, as the flag publishes no other data.
    if (parsed && !stop.load(std::memory_order_relaxed)) {
      const auto now =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
      usable = usable_router_infos(parsed->routers, now);
    }
    return Loaded{std::move(parsed), usable};
  };
}

}  // namespace

// Both parameters are taken by value because they must live in the coroutine frame across its
// suspensions; a reference could outlive the caller's object.
korvalen_base::task::Async<Result<SetupOutcome, ProcessError>> setup(
    args::Arguments arguments, korvalen_runtime::reseeder::ReseederSettings reseeder_settings) {
  // Installed before anything slow, so that a Ctrl-C during loading already reaches this receiver.
  // The same receiver later serves the reseed and is finally handed to the run loop.
  auto interrupts = signal::install();
  // The first filter knows just the command line's choice, since the configuration is not read
  // yet; the handle is kept to swap the filter once it is.
  const auto log_handle = logger::install(logger::init(as_view(arguments.log)));

  // Reading the base directory may take a while (thousands of stored files); Ctrl-C ends it.
  auto loading = co_await run_interruptible<Loaded>(loading_step(arguments), interrupts);
  // Tested before the result, so that a load cut short by Ctrl-C counts as an ordinary shutdown
  // and not as a step that ended abnormally.
  if (loading.interrupted) {
    KLOG_INFO(kTarget, "korvalen shut down");
    co_return SetupOutcome{ShutDownDuringStartup{}};
  }
  if (!loading.result) fatal("reading the configuration ended abnormally");
  auto& parsed = loading.result->config;
  if (!parsed) {
    // Only a rejected configuration gets the hint to overwrite it; for other load errors, such as
    // an unreadable key file, a new configuration would not help.
    if (parsed.error().is_rejected_configuration()) {
      KLOG_WARN(kTarget, "invalid router config, pass `--overwrite-config` to create new config",
                KV("error", parsed.error().debug_text()), KV("cause", parsed.error().cause_text()));
    } else {
      KLOG_ERROR(kTarget, "failed to load the router configuration", KV("context", parsed.error().context()),
                 KV("error", parsed.error().debug_text()));
    }
    co_return err(ProcessError::from_cli_error(parsed.error()));
  }
  config::Config config = std::move(parsed).value();
  if (!log_handle.reload(logger::init(as_view(config.log)))) fatal("the log filter could not be replaced");

  // What the profile storage keeps past its first maintenance, not the number of files.
  const std::size_t stored = loading.result->usable_routers;
  const bool forced = arguments.reseed_options.force_reseed;
  if (reseed_needed(stored, config.reseed, forced)) {
    KLOG_INFO(kTarget, "reseed router", KV("num_routers", stored), KV("forced_reseed", forced));
    // Remains empty when a reseed is forced without reseed settings, and the reseeder then
    // receives no host list.
    std::optional<std::vector<std::string>> hosts;
    if (config.reseed) hosts = config.reseed->hosts;
    korvalen_runtime::reseeder::Reseeder reseeder(std::move(reseeder_settings));
    auto run = co_await run_reseed(reseeder, std::move(hosts), interrupts);
    if (run.interrupted) {
      // Ctrl-C must be able to end a reseed that hangs; the router never started, so this is the
      // whole shutdown.
      KLOG_INFO(kTarget, "korvalen shut down");
      co_return SetupOutcome{ShutDownDuringStartup{}};
    }
    if (run.result) {
      KLOG_DEBUG(kTarget, "router reseeded", KV("num_routers", run.result->size()));
      // Appends the downloaded infos to config.routers, so it has to run before the configuration
      // is moved into the router's record.
      store_router_infos(std::move(run.result).value(), config.base_path, config.routers);
    } else if (stored == 0) {
      KLOG_ERROR(kTarget, "failed to reseed and no routers available", KV("error", run.result.error().message()));
      co_return err(ProcessError::message("no routers available"));
    } else {
      KLOG_WARN(kTarget, "failed to reseed, trying to start router anyway", KV("error", run.result.error().message()));
    }
  }

  std::optional<config::RouterUiConfig> router_ui = config.router_ui;
  std::optional<config::PortForwardingConfig> port_forwarding = config.port_forwarding;
  const std::filesystem::path base_path = config.base_path;
  auto client_tunnels = config.client_tunnels;
  auto server_tunnels = config.server_tunnels;
  // The callback lets the storage hand its jobs to the runtime's blocking pool, away from the
  // executor's own tasks.
  auto storage = std::make_shared<storage::RouterStorage>(base_path, [](std::function<void()> job) {
    korvalen_runtime::runtime::AsyncRuntime::spawn_blocking(std::move(job));
  });

  // The address book resolves host names for the router whether or not its download runs.
  std::optional<address_book::AddressBookManager> book_manager;
  std::shared_ptr<korvalen_core::router::AddressBook> resolver;
  if (config.address_book) {
    auto manager = address_book::AddressBookManager::create(base_path, *config.address_book);
    if (!manager) co_return err(ProcessError::message(manager.error()));
    // The handle is taken first because the next line moves the manager away. Without an address
    // book the resolver stays null.
    resolver = manager->handle();
    book_manager.emplace(std::move(manager).value());
  }
  const std::optional<config::HttpProxyConfig> http_proxy = config.http_proxy;

  // Worked out while the configuration is still whole; the sockets are needed afterwards to put a
  // name to a failed bind.
  const auto sockets = planned_sockets(config);
  std::optional<korvalen_core::router::BoundBy> unbound;
  auto started = co_await ProgramRouter::create(into_router_config(std::move(config)), std::move(resolver),
                                                std::move(storage), &unbound);
  if (!started) {
    // When creation reported which bind failed and it matches a planned socket, the error names
    // that socket; otherwise the router's own error text is used.
    if (unbound) {
      if (auto named = unbindable_socket(sockets, *unbound)) co_return err(std::move(*named));
    }
    co_return err(ProcessError::message(started.error().to_string()));
  }

  const auto& info = started.value().router_info;
  const auto router_info_path = base_path / "router.info";
  if (auto written = storage::write_file_atomically(router_info_path, info); !written) {
    co_return err(ProcessError{fmt::format("cannot write {}", router_info_path.string()), {written.error().cause_text()}});
  }

  // The SAMv3 clients start only when the router runs its SAM bridge, none awaited: first the
  // address book's download (waiting for the proxy's ready signal), then the proxy.
  if (auto sam = started.value().router.local_addresses().sam_tcp; sam && http_proxy) {
    // Left empty when there is no address book, as nobody then waits for the proxy to become
    // ready.
    std::optional<proxy::http::ReadySender> ready;
    if (book_manager) {
      auto [tx, rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
      ready.emplace(std::move(tx));
      korvalen_runtime::runtime::AsyncRuntime::spawn(
          [](address_book::AddressBookManager manager, config::HttpProxyConfig proxy,
             korvalen_base::task::OneshotReceiver<korvalen_base::task::Unit> signal) -> korvalen_base::task::Async<void> {
            co_await manager.run(proxy.host, proxy.port, std::move(signal));
          }(std::move(*book_manager), *http_proxy, std::move(rx)));
    }
    korvalen_runtime::runtime::AsyncRuntime::spawn(proxy::http::start_http_proxy(*http_proxy, sam->port(), std::move(ready)));
  }

  // Then the client applications, which also start only when the router runs its SAM bridge.
  if (const auto& sam = started.value().router.local_addresses().sam_tcp) {
    // Awaited, unlike the proxy and the download, so setup does not return before this call has
    // completed.
    co_await start_tunnels(std::move(client_tunnels), std::move(server_tunnels), base_path, sam->port());
  }

  // Asked of the running router because a configured port 0 leaves the choice to the system. They
  // must be read before the router is moved into the result below.
  const auto& ports = started.value().router.local_addresses();
  auto mapper = port_mapper::PortMapper::start(std::move(port_forwarding), ports.ntcp2_port, ports.ssu2_port);
  co_return SetupOutcome{StartupResult{std::move(started.value().router), std::move(started.value().subscriber),
                                       std::move(mapper), std::move(interrupts), std::move(router_ui)}};
}

}  // namespace korvalen_cli::startup
