#pragma once
// Start-up's reseed: whether one is due, and running the (blocking) download on the executor's
// pool for blocking work while Ctrl-C stays able to end it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-cli/config/records.hpp"
#include "korvalen-cli/signal/interrupt.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-runtime/reseeder/reseeder.hpp"
#include "korvalen-base/task/async.hpp"

namespace korvalen_cli::startup {

// The stored router infos that the profile storage keeps past its first maintenance: those that
// parse, published within the maximum age before `now` (since the UNIX epoch), each router once.
std::size_t usable_router_infos(const std::vector<std::vector<std::uint8_t>>& routers, std::chrono::milliseconds now);

// Forced, or reseed settings present and fewer routers stored than their threshold.
bool reseed_needed(std::size_t stored, const std::optional<config::ReseedConfig>& settings, bool forced);

struct ReseedRun {
  korvalen_core::Result<std::vector<korvalen_runtime::su3::ReseedEntry>, korvalen_runtime::reseeder::ReseedError> result;
  // A Ctrl-C arrived while the download ran; the download was told to stop.
  bool interrupted = false;
};

// Runs `reseeder.reseed(hosts)` on the runtime's blocking pool. Each interrupt that arrives
// meanwhile sets the reseeder's abort flag.
korvalen_base::task::Async<ReseedRun> run_reseed(korvalen_runtime::reseeder::Reseeder reseeder,
                                                 std::optional<std::vector<std::string>> hosts,
                                                 signal::InterruptReceiver& interrupts);

}  // namespace korvalen_cli::startup
