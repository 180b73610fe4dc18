#pragma once
// Start-up, from the parsed command line to a running router: interrupt handler, logging,
// configuration, reseed and the on-disk store, the router, router.info, and the front ends.

#include <optional>
#include <variant>

#include "korvalen-cli/args/arguments.hpp"
#include "korvalen-cli/config/records.hpp"
#include "korvalen-cli/port_mapper/port_mapper.hpp"
#include "korvalen-cli/signal/interrupt.hpp"
#include "korvalen-cli/startup/port_mapper.hpp"
#include "korvalen-cli/startup/process_error.hpp"
#include "korvalen-cli/startup/program_router.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-runtime/reseeder/settings.hpp"
#include "korvalen-base/task/async.hpp"

namespace korvalen_cli::startup {

// What the run loop and the web console take over.
struct StartupResult {
  ProgramRouter router;
  korvalen_core::events::EventSubscriber events;
  port_mapper::PortMapper port_mapper;
  signal::InterruptReceiver interrupts;
  std::optional<config::RouterUiConfig> router_ui;
};

// Ctrl-C during the reseed ended the process before the router was built.
struct ShutDownDuringStartup {};

using SetupOutcome = std::variant<StartupResult, ShutDownDuringStartup>;

// Runs on the executor; `main` blocks on it.
korvalen_base::task::Async<korvalen_core::Result<SetupOutcome, ProcessError>> setup(
    args::Arguments arguments, korvalen_runtime::reseeder::ReseederSettings reseeder_settings);

}  // namespace korvalen_cli::startup
