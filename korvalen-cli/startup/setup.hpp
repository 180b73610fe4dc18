#pragma once
// Start-up, from the parsed command line up to the router: interrupt handler, logging,
// configuration, reseed and the on-disk store, then the router itself.

#include <variant>

#include "korvalen-cli/args/arguments.hpp"
#include "korvalen-cli/startup/process_error.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-util/reseeder/settings.hpp"
#include "korvalen-util/task/async.hpp"

namespace korvalen_cli::startup {

// Ctrl-C during start-up ended the process before the router was built.
struct ShutDownDuringStartup {};

using SetupOutcome = std::variant<ShutDownDuringStartup>;

// Runs on the executor; `main` blocks on it.
korvalen_util::task::Async<korvalen_core::Result<SetupOutcome, ProcessError>> setup(
    args::Arguments arguments, korvalen_util::reseeder::ReseederSettings reseeder_settings);

}  // namespace korvalen_cli::startup
