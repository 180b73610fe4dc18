/*
 * Filters the configured tunnels into shared read-only entries, keeping their order; one refused
 * entry does not hold back the others.
 */
#include "korvalen-base/log/log.hpp"
#include "korvalen-cli/tunnel/client/manager.hpp"

namespace korvalen_cli::tunnel::client {

std::vector<Entry> accepted_entries(std::vector<config::ClientTunnelConfig> entries) {
  std::vector<Entry> accepted;
  accepted.reserve(entries.size());
  for (auto& entry : entries) {
    if (!is_sam_word(entry.name) || !is_sam_word(entry.destination)) {
      KLOG_WARN(kLogTarget, "client tunnel refused: white space or a control character in its name or destination",
                KV("name", entry.name), KV("destination", entry.destination));
      continue;
    }
    // Moved from only after the checks, since the warning above still reads the name and
    // destination.
    accepted.push_back(std::make_shared<const config::ClientTunnelConfig>(std::move(entry)));
  }
  return accepted;
}

}  // namespace korvalen_cli::tunnel::client
