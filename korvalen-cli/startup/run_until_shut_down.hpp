#pragma once
// The program's last stretch: the run loop until the router future completes, then the executor
// stopped, and only then the router released.
//
// The tasks the router started are not told to stop: they go with the executor, which cancels
// them without polling them again. The router is released after that, so no task sees its
// channels to the router close and winds itself down while the process ends (the network
// database would end on its closed inputs and drop its exploratory pool, whose shutdown
// confirmation would then find its owner gone).

#include <utility>

#include "korvalen-cli/signal/interrupt.hpp"
#include "korvalen-cli/startup/port_mapper.hpp"
#include "korvalen-cli/startup/run_loop.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace korvalen_cli::startup {

// False when the run loop itself ended abnormally. The executor is shut down either way.
template <class R, class RouterT, PortMapperLike PortMapperT>
bool run_until_shut_down(korvalen_runtime::runtime::Executor& executor, RouterT router, PortMapperT port_mapper,
                         signal::InterruptReceiver interrupts, WebConsoleReceiver web_console) {
  const bool ended = executor
                         .block_on(run_loop<R>(router, std::move(port_mapper), std::move(interrupts),
                                               std::move(web_console)))
                         .has_value();
  executor.shutdown();
  return ended;
}

}  // namespace korvalen_cli::startup
