/*
 * Turns the configuration into a list of display names and, separately, that list into one log
 * line. The caller carries the list from one function to the other, as they share no state.
 */
#include "korvalen-cli/startup/front_ends.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvalen-base/log/log.hpp"

namespace korvalen_cli::startup {

std::vector<std::string> unavailable_front_ends(const config::Config& config) {
  std::vector<std::string> names;
  // The SAMv3 clients only start when the router runs the SAM bridge.
  if (config.sam_config) {
    names.emplace_back("client tunnels");
    names.emplace_back("server tunnels");
  }
  // A port forwarding section with both nat_pmp and upnp off adds no name.
  if (config.port_forwarding && (config.port_forwarding->nat_pmp || config.port_forwarding->upnp)) {
    names.emplace_back("port mapper");
  }
  if (config.router_ui) names.emplace_back("web console");
  return names;
}

void warn_unavailable_front_ends(const std::vector<std::string>& names) {
  if (names.empty()) return;
  KLOG_WARN("korvalen", "configured front ends are not available in this build and were not started",
            KV("front_ends", fmt::format("{}", fmt::join(names, ", "))));
}

}  // namespace korvalen_cli::startup
