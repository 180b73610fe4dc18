#include "korvalen-cli/startup/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "korvalen-cli/config/config.hpp"
#include "korvalen-cli/logger/filter_text.hpp"
#include "korvalen-cli/logger/install.hpp"
#include "korvalen-cli/signal/interrupt.hpp"
#include "korvalen-cli/startup/front_ends.hpp"
#include "korvalen-cli/startup/reseed_step.hpp"
#include "korvalen-cli/startup/router_config.hpp"
#include "korvalen-cli/storage/atomic_file.hpp"
#include "korvalen-cli/startup/store_router_infos.hpp"
#include "korvalen-cli/storage/router_storage.hpp"
#include "korvalen-util/log/log.hpp"
#include "korvalen-util/runtime/async_runtime.hpp"

namespace korvalen_cli::startup {
namespace {

using korvalen_core::err;
using korvalen_core::Result;
using korvalen_util::reseeder::ReseedError;

constexpr std::string_view kTarget = "korvalen";

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::fflush(stderr);
  std::_Exit(101);
}

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

korvalen_util::task::Async<Result<SetupOutcome, ProcessError>> setup(
    args::Arguments arguments, korvalen_util::reseeder::ReseederSettings reseeder_settings) {
  auto interrupts = signal::install();
  const auto log_handle = logger::install(logger::init(as_view(arguments.log)));

  auto parsed = config::Config::parse(arguments);
  if (!parsed) {
    KLOG_WARN(kTarget, "invalid router config, pass `--overwrite-config` to create new config",
              KV("error", parsed.error().debug_text()));
    co_return err(ProcessError::from_cli_error(parsed.error()));
  }
  config::Config config = std::move(parsed).value();
  if (!log_handle.reload(logger::init(as_view(config.log)))) fatal("the log filter could not be replaced");

  const std::size_t stored = config.routers.size();
  const bool forced = arguments.reseed_options.force_reseed;
  if (reseed_needed(stored, config.reseed, forced)) {
    KLOG_INFO(kTarget, "reseed router", KV("num_routers", stored), KV("forced_reseed", forced));
    std::optional<std::vector<std::string>> hosts;
    if (config.reseed) hosts = config.reseed->hosts;
    korvalen_util::reseeder::Reseeder reseeder(std::move(reseeder_settings));
    auto run = co_await run_reseed(reseeder, std::move(hosts), interrupts);
    if (run.interrupted) {
      // Ctrl-C must be able to end a reseed that hangs; the router never started, so this is the
      // whole shutdown.
      KLOG_INFO(kTarget, "korvalen shut down");
      co_return SetupOutcome{ShutDownDuringStartup{}};
    }
    if (run.result) {
      KLOG_DEBUG(kTarget, "router reseeded", KV("num_routers", run.result->size()));
      store_router_infos(std::move(run.result).value(), config.base_path, config.routers);
    } else if (stored == 0) {
      KLOG_ERROR(kTarget, "failed to reseed and no routers available", KV("error", run.result.error().message()));
      co_return err(ProcessError::message("no routers available"));
    } else {
      KLOG_WARN(kTarget, "failed to reseed, trying to start router anyway", KV("error", run.result.error().message()));
    }
  }

  const auto front_ends = unavailable_front_ends(config);
  std::optional<config::RouterUiConfig> router_ui = config.router_ui;
  const std::filesystem::path base_path = config.base_path;
  auto storage = std::make_shared<storage::RouterStorage>(base_path, [](std::function<void()> job) {
    korvalen_util::runtime::AsyncRuntime::spawn_blocking(std::move(job));
  });

  auto started = co_await ProgramRouter::create(into_router_config(std::move(config)), nullptr, std::move(storage));
  if (!started) co_return err(ProcessError::message(started.error().to_string()));

  const auto& info = started.value().router_info;
  if (auto written = storage::write_file_atomically(base_path / "router.info", info); !written) {
    const auto& io = std::get<config::CliError::Io>(written.error().value());
    co_return err(ProcessError::from_io(io.code));
  }

  // The SAMv3 clients, the port mapper and the web console are not part of this build yet.
  warn_unavailable_front_ends(front_ends);
  co_return SetupOutcome{StartupResult{std::move(started.value().router), std::move(started.value().subscriber),
                                       NoPortMapper{}, std::move(interrupts), std::move(router_ui)}};
}

}  // namespace korvalen_cli::startup
