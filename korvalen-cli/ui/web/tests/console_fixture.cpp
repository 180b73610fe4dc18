// A web console with nothing behind it but what its standard input says, for the tests that
// talk to it over loopback sockets. Prints "listening <port>" (or "bind failed") first, then
// "shutdown request" for every graceful request that reaches the front end's channel.
//
//   console_fixture <port> <refresh seconds> <destinations per list>
//   stdin: "graceful" (the router's graceful shutdown event), "snapshot <routers>", "quit"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "korvalen-cli/logger/filter_text.hpp"
#include "korvalen-cli/logger/install.hpp"
#include "korvalen-cli/ui/web/router_ui.hpp"

namespace {

using korvalen_base::task::Unit;
using korvalen_core::events::RouterEvent;

// Names a SAM client could pick: quotes, backslashes, control characters, markup, non-ASCII.
std::string tricky_name(std::size_t i) {
  static const char* kForms[] = {"plain-{}", "quote\"{}\\", "tab\t{}\n", "<img src=x onerror=\"document.title='owned'\">{}",
                                 "caf\xc3\xa9-\xe2\x82\xac-{}", "ctl\x01{}\x1f"};
  std::string form = kForms[i % 6];
  form.replace(form.find("{}"), 2, std::to_string(i));
  return form;
}

RouterEvent snapshot(std::uint64_t routers, std::size_t destinations) {
  RouterEvent::Status s;
  s.bandwidth = 1'500'000;
  s.num_routers = routers;
  s.num_transit_tunnels = 2;
  s.num_tunnel_build_failures = 1;
  s.num_tunnels_built = 2;
  s.transit_bandwidth = 999;
  for (std::size_t i = 0; i < destinations; ++i) {
    s.client_destinations.push_back(tricky_name(i));
    s.server_destinations.emplace_back(tricky_name(i + 1), "b32-" + std::to_string(i));
  }
  return RouterEvent{std::move(s)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: console_fixture <port> <refresh> <destinations>\n");
    return 2;
  }
  (void)korvalen_cli::logger::install(korvalen_cli::logger::init("info"));
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[1]));
  const std::uint64_t refresh = std::stoull(argv[2]);
  const std::size_t destinations = std::stoul(argv[3]);

  auto [events_tx, events_rx] = korvalen_base::task::channel<RouterEvent>(64);
  auto [shutdown_tx, shutdown_rx] = korvalen_base::task::channel<Unit>(1);
  (void)events_tx.try_send(snapshot(3, destinations));

  korvalen_cli::ui::web::RouterUi ui(korvalen_core::events::EventSubscriber(std::move(events_rx)), port, refresh,
                                     shutdown_tx);
  if (!ui.start()) {
    std::printf("bind failed\n");
    std::fflush(stdout);
  } else {
    std::printf("listening %u\n", static_cast<unsigned>(ui.port()));
    std::fflush(stdout);
  }

  std::atomic<bool> done{false};
  std::thread requests([&, rx = std::move(shutdown_rx)]() mutable {
    while (!done.load()) {
      if (rx.try_recv().ok()) {
        std::printf("shutdown request\n");
        std::fflush(stdout);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line == "graceful") (void)events_tx.try_send(RouterEvent{RouterEvent::GracefulShutdown{}});
    if (line.rfind("snapshot ", 0) == 0) (void)events_tx.try_send(snapshot(std::stoull(line.substr(9)), 0));
  }
  done.store(true);
  requests.join();
  return 0;
}
