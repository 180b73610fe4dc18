/*
 * Refuses every start: the configuration and storage are dropped unused, one error is logged, and
 * the caller gets a ProcessError, so success is never returned.
 */
#include "korvalen-cli/startup/router_start.hpp"

#include "korvalen-util/log/log.hpp"

namespace korvalen_cli::startup {

korvalen_core::Result<korvalen_core::Ok, ProcessError> start_router(
    config::Config config, std::shared_ptr<korvalen_core::profile::Storage> storage) {
  (void)config;
  (void)storage;
  KLOG_ERROR("korvalen", "router is not available in this build, cannot start");
  return korvalen_core::err(ProcessError::message("router not available in this build"));
}

}  // namespace korvalen_cli::startup
