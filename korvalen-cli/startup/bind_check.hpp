#pragma once
// The router reports only that one of its sockets could not be bound. Start-up then binds each
// configured listener once more, as the router did, to name the one that fails and its cause.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-cli/config/config.hpp"
#include "korvalen-cli/startup/process_error.hpp"

namespace korvalen_cli::startup {

struct PlannedSocket {
  std::string name;  // "ntcp2 listener", "sam datagram socket" ...
  bool stream = true;
  std::string host;
  std::uint16_t port = 0;
};

// Every socket the router binds for this configuration, in the router's order.
std::vector<PlannedSocket> planned_sockets(const config::Config& config);

// The first socket that cannot be bound now, as "cannot bind the <name> to <host>:<port>" with
// the operating system's reason; nothing when every one binds.
std::optional<ProcessError> first_unbindable(const std::vector<PlannedSocket>& sockets);

}  // namespace korvalen_cli::startup
