// korvalen: the I2P router daemon.
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "korvalen-cli/args/arguments.hpp"
#include "korvalen-cli/startup/process_error.hpp"
#include "korvalen-cli/startup/reseeder_settings.hpp"
#include "korvalen-cli/startup/run_until_shut_down.hpp"
#include "korvalen-cli/startup/setup.hpp"
#include "korvalen-cli/ui/web/router_ui.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace {

int fail(korvalen_runtime::runtime::Executor& executor, const korvalen_cli::startup::ProcessError& error) {
  const std::string text = korvalen_cli::startup::render(error);
  std::fputs(text.c_str(), stderr);
  executor.shutdown();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvalen_cli;
  // Help, version and rejected command lines end the process here, before any thread exists.
  auto arguments = args::Arguments::from_parsed(argc, argv);

  std::optional<korvalen_runtime::runtime::Executor> built;
  try {
    built.emplace(0);
  } catch (const std::system_error& error) {
    std::fputs(startup::render(startup::ProcessError::from_io(error.code())).c_str(), stderr);
    return 1;
  }
  auto& executor = *built;
  // The web console offers its graceful shutdown requests here; without one this program keeps
  // the sending side, so the run loop never hears from it.
  auto [web_console_tx, web_console_rx] = korvalen_base::task::channel<korvalen_base::task::Unit>(1);

  auto outcome = executor.block_on(startup::setup(std::move(arguments), startup::reseeder_settings()));
  if (!outcome) {
    std::fputs("fatal: start-up ended abnormally\n", stderr);
    return 101;
  }
  if (!*outcome) return fail(executor, outcome->error());
  if (std::holds_alternative<startup::ShutDownDuringStartup>(outcome->value())) {
    executor.shutdown();
    return 0;
  }

  auto started = std::get<startup::StartupResult>(std::move(outcome->value()));
  // Without a web console the router's events stay unread; its full channel drops them. A
  // console that cannot bind its port has said so, and the router runs on without it.
  auto events = std::move(started.events);
  std::optional<ui::web::RouterUi> console;
  if (started.router_ui) {
    console.emplace(std::move(events), started.router_ui->port, started.router_ui->refresh_interval, web_console_tx);
    (void)console->start();
  }
  const bool ended = startup::run_until_shut_down<korvalen_runtime::runtime::AsyncRuntime>(
      executor, std::move(started.router), std::move(started.port_mapper), std::move(started.interrupts),
      std::move(web_console_rx));
  if (!ended) {
    std::fputs("fatal: the run loop ended abnormally\n", stderr);
    return 101;
  }
  return 0;
}
