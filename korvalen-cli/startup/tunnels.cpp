/*
 * Binds both tunnel managers to the async runtime and its SAM client types and launches each as a
 * task of its own. Both receive the same SAM port; the base path goes to the server side alone.
 */
#include "korvalen-cli/startup/tunnels.hpp"

#include <utility>

#include "korvalen-cli/tunnel/client/manager.hpp"
#include "korvalen-cli/tunnel/client/program_sam.hpp"
#include "korvalen-cli/tunnel/server/manager.hpp"
#include "korvalen-cli/tunnel/server/program_sam.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"

namespace korvalen_cli::startup {

namespace {
using R = korvalen_runtime::runtime::AsyncRuntime;
using ClientManager = tunnel::client::ClientTunnelManager<R, tunnel::client::ProgramSam<R>>;
using ServerManager = tunnel::server::ServerTunnelManager<R, tunnel::server::ProgramSam<R>>;
}  // namespace

korvalen_base::task::Async<void> start_tunnels(std::vector<config::ClientTunnelConfig> client_tunnels,
                                               std::vector<config::ServerTunnelConfig> server_tunnels,
                                               std::filesystem::path base_path, std::uint16_t sam_port) {
  // Spawned before the wait below, so client tunnels are not held up while the server tunnels are
  // prepared.
  R::spawn(ClientManager::run(ClientManager(std::move(client_tunnels), sam_port)));
  auto servers = co_await ServerManager::create(std::move(server_tunnels), std::move(base_path), sam_port);
  R::spawn(ServerManager::run(std::move(servers)));
}

}  // namespace korvalen_cli::startup
