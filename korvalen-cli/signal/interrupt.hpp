#pragma once
// Ctrl-C handling: SIGINT (and SIGTERM alike) no longer ends the process; each one becomes a unit message on a
// 16-slot channel that the run loop reads as a shutdown request. A dedicated thread feeds the
// channel; when it is full the interrupt is dropped. The channel ends if that thread fails.

#include <string>

#include "korvalen-core/error/result.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/poll.hpp"

namespace korvalen_cli::signal {

using InterruptReceiver = korvalen_base::task::Receiver<korvalen_base::task::Unit>;

inline constexpr std::size_t INTERRUPT_CHANNEL_CAPACITY = 16;

// Installs the handler and returns the receiving side of a new interrupt channel. A later call
// hands out a new channel and ends the previous one. Fails with the operating system's reason.
korvalen_core::Result<InterruptReceiver, std::string> try_install();

// try_install(), or a diagnostic on standard error and exit status 101 when it fails.
InterruptReceiver install();

}  // namespace korvalen_cli::signal
