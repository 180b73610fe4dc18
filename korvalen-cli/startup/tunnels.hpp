#pragma once
// Start-up of the client and server tunnels, once the router reports its SAM bridge: the client
// tunnel manager is spawned, the server tunnels are prepared within the start-up (each entry has
// its key or has been left out when this returns) and then started.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "korvalen-base/task/async.hpp"
#include "korvalen-cli/config/records.hpp"

namespace korvalen_cli::startup {

korvalen_base::task::Async<void> start_tunnels(std::vector<config::ClientTunnelConfig> client_tunnels,
                                               std::vector<config::ServerTunnelConfig> server_tunnels,
                                               std::filesystem::path base_path, std::uint16_t sam_port);

}  // namespace korvalen_cli::startup
