/*
 * Decides whether a reseed is needed and runs it so that an interrupt can end it. The count of
 * usable router infos is meant to be compared with the configured threshold; the download then
 * runs as a blocking job while interrupts are polled, and its result comes back together with
 * whether one arrived.
 */
#include "korvalen-cli/startup/reseed_step.hpp"

#include <atomic>
#include <unordered_set>

#include "korvalen-cli/startup/interruptible.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-core/profile/limits.hpp"

namespace korvalen_cli::startup {
namespace {

using korvalen_runtime::reseeder::ReseedError;
using korvalen_runtime::su3::ReseedEntry;
using ReseedResult = korvalen_core::Result<std::vector<ReseedEntry>, ReseedError>;

}  // namespace

std::size_t usable_router_infos(const std::vector<std::vector<std::uint8_t>>& routers, std::chrono::milliseconds now) {
  // The guard below keeps the subtraction from going negative, which as an unsigned cutoff would
  // be huge and drop every router info.
  const auto max_age = std::chrono::duration_cast<std::chrono::milliseconds>(korvalen_core::profile::kRouterInfoMaxAge);
  // Published before this (in the router info's own unsigned milliseconds) is dropped.
  const std::uint64_t cutoff = now > max_age ? static_cast<std::uint64_t>((now - max_age).count()) : 0;
  // Keyed by router id, so several infos of one router count once.
  std::unordered_set<korvalen_core::primitives::RouterId> kept;
  for (const auto& bytes : routers) {
    auto info = korvalen_core::primitives::RouterInfo::parse(bytes);
    // An info published exactly at the cutoff still counts.
    if (!info || info->published < cutoff) continue;
    kept.insert(info->identity.id());
  }
  return kept.size();
}

// Forcing works even without settings. The comparison is strict: with a threshold of 25, 24 stored
// routers trigger a reseed and 25 do not.
bool reseed_needed(std::size_t stored, const std::optional<config::ReseedConfig>& settings, bool forced) {
  if (forced) return true;
  return settings && stored < settings->reseed_threshold;
}

namespace {

// Built outside the coroutine below, so that no coroutine parameter is captured by a lambda
// inside a coroutine body.
auto reseed_job(korvalen_runtime::reseeder::Reseeder reseeder, std::optional<std::vector<std::string>> hosts) {
  // The stop flag is ignored here; an interrupt reaches the reseeder through its own abort flag.
  return [reseeder = std::move(reseeder), hosts = std::move(hosts)](const std::atomic<bool>&) {
    return reseeder.reseed(hosts);
  };
}

auto abort_on_interrupt(const korvalen_runtime::reseeder::Reseeder& reseeder) {
  return [flag = reseeder.abort_flag()] { flag.abort(); };
}

}  // namespace

korvalen_base::task::Async<ReseedRun> run_reseed(korvalen_runtime::reseeder::Reseeder reseeder,
                                                 std::optional<std::vector<std::string>> hosts,
                                                 signal::InterruptReceiver& interrupts) {
  // Must come before the next statement, which moves the reseeder into the job.
  auto on_interrupt = abort_on_interrupt(reseeder);
  auto run = co_await run_interruptible<ReseedResult>(reseed_job(std::move(reseeder), std::move(hosts)), interrupts,
                                                      std::move(on_interrupt));
  // No result means the job ended without sending one; an error the reseed itself reports passes
  // through below.
  if (!run.result) co_return ReseedRun{korvalen_core::err(ReseedError{ReseedError::Kind::Failed}), run.interrupted};
  co_return ReseedRun{std::move(*run.result), run.interrupted};
}

}  // namespace korvalen_cli::startup
