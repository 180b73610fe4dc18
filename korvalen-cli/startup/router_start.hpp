#pragma once
// Building the router from the resolved configuration and the on-disk store.

#include <memory>

#include "korvalen-cli/config/config.hpp"
#include "korvalen-cli/startup/process_error.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/profile/storage.hpp"

namespace korvalen_cli::startup {

// This build carries no router core: logs one ERROR line and fails, so that the process never
// pretends to run a router.
korvalen_core::Result<korvalen_core::Ok, ProcessError> start_router(
    config::Config config, std::shared_ptr<korvalen_core::profile::Storage> storage);

}  // namespace korvalen_cli::startup
