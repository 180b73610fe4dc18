#pragma once
// The router core's configuration record made from the resolved configuration. The keys always
// go along, so the router keeps the identity of signing.key and static.key.

#include "korvalen-cli/config/config.hpp"
#include "korvalen-core/config/router_config.hpp"

namespace korvalen_cli::startup {

korvalen_core::config::RouterConfig into_router_config(config::Config config);

}  // namespace korvalen_cli::startup
