#pragma once
// The front ends around the router that this build does not carry yet (client and server
// tunnels, port mapper, web console): when configured, one WARN line names
// them, and start-up goes on without them.

#include <string>
#include <vector>

#include "korvalen-cli/config/config.hpp"

namespace korvalen_cli::startup {

// The configured front ends that cannot start in this build, in start-up order.
std::vector<std::string> unavailable_front_ends(const config::Config& config);

// Logs the WARN line when the list is not empty.
void warn_unavailable_front_ends(const std::vector<std::string>& names);

}  // namespace korvalen_cli::startup
