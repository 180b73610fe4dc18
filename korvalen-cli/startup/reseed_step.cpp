#include "korvalen-cli/startup/reseed_step.hpp"

#include <memory>
#include <unordered_set>

#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-core/profile/limits.hpp"

#include "korvalen-util/runtime/async_runtime.hpp"
#include "korvalen-util/task/oneshot.hpp"

namespace korvalen_cli::startup {
namespace {

using korvalen_util::reseeder::ReseedError;
using korvalen_util::su3::ReseedEntry;
using korvalen_util::task::Context;
using korvalen_util::task::Pending;
using korvalen_util::task::Poll;
using ReseedResult = korvalen_core::Result<std::vector<ReseedEntry>, ReseedError>;

}  // namespace

std::size_t usable_router_infos(const std::vector<std::vector<std::uint8_t>>& routers, std::chrono::milliseconds now) {
  const auto max_age = std::chrono::duration_cast<std::chrono::milliseconds>(korvalen_core::profile::kRouterInfoMaxAge);
  // Published before this (in the router info's own unsigned milliseconds) is dropped.
  const std::uint64_t cutoff = now > max_age ? static_cast<std::uint64_t>((now - max_age).count()) : 0;
  std::unordered_set<korvalen_core::primitives::RouterId> kept;
  for (const auto& bytes : routers) {
    auto info = korvalen_core::primitives::RouterInfo::parse(bytes);
    if (!info || info->published < cutoff) continue;
    kept.insert(info->identity.id());
  }
  return kept.size();
}

bool reseed_needed(std::size_t stored, const std::optional<config::ReseedConfig>& settings, bool forced) {
  if (forced) return true;
  return settings && stored < settings->reseed_threshold;
}

korvalen_util::task::Async<ReseedRun> run_reseed(korvalen_util::reseeder::Reseeder reseeder,
                                                 std::optional<std::vector<std::string>> hosts,
                                                 signal::InterruptReceiver& interrupts) {
  auto channel = korvalen_util::task::oneshot<ReseedResult>();
  auto sender = std::make_shared<korvalen_util::task::OneshotSender<ReseedResult>>(std::move(channel.first));
  auto done_rx = std::move(channel.second);
  korvalen_util::runtime::AsyncRuntime::spawn_blocking(
      [reseeder, hosts = std::move(hosts), sender] { (void)sender->send(reseeder.reseed(hosts)); });

  bool interrupted = false;
  bool interrupts_open = true;
  auto outcome = co_await korvalen_util::task::poll_fn([&](Context& cx) -> Poll<std::optional<ReseedResult>> {
    while (interrupts_open) {
      auto next = interrupts.poll_recv(cx);
      if (next.is_pending()) break;
      if (!next->has_value()) {
        interrupts_open = false;  // the handler's thread is gone; nothing more will come
        break;
      }
      interrupted = true;
      reseeder.abort_flag().abort();
    }
    return done_rx.poll(cx);
  });
  if (!outcome) co_return ReseedRun{korvalen_core::err(ReseedError{ReseedError::Kind::Failed}), interrupted};
  co_return ReseedRun{std::move(*outcome), interrupted};
}

}  // namespace korvalen_cli::startup
