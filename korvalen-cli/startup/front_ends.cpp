#include "korvalen-cli/startup/front_ends.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvalen-base/log/log.hpp"

namespace korvalen_cli::startup {

std::vector<std::string> unavailable_front_ends(const config::Config& config) {
  std::vector<std::string> names;
  // The address book also resolves host names for the router, with or without its download.
  if (config.address_book) names.emplace_back("address book");
  // The SAMv3 clients only start when the router runs the SAM bridge.
  if (config.sam_config) {
    if (config.http_proxy) names.emplace_back("http proxy");
  }
  return names;
}

void warn_unavailable_front_ends(const std::vector<std::string>& names) {
  if (names.empty()) return;
  KLOG_WARN("korvalen", "configured front ends are not available in this build and were not started",
            KV("front_ends", fmt::format("{}", fmt::join(names, ", "))));
}

}  // namespace korvalen_cli::startup
