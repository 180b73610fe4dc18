#pragma once
// The router reports which of its parts could not bind a socket, but not the operating system's
// reason. Start-up binds that part's sockets once more, as the router did, for the reason.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-cli/config/config.hpp"
#include "korvalen-cli/startup/process_error.hpp"
#include "korvalen-core/router/bound_by.hpp"

namespace korvalen_cli::startup {

using korvalen_core::router::BoundBy;

struct PlannedSocket {
  BoundBy part;
  std::string name;  // "ntcp2 listener", "sam datagram socket" ...
  bool stream = true;
  std::string host;
  std::uint16_t port = 0;
};

// Every socket the router binds for this configuration, in the router's order.
std::vector<PlannedSocket> planned_sockets(const config::Config& config);

// The socket of `part` whose bind failed, as "cannot bind the <name> to <host>:<port>" with the
// operating system's reason: the first of the part's sockets that cannot be bound now, else (the
// port was freed meanwhile) its first socket, without a reason. Nothing when the configuration
// plans no socket of that part.
std::optional<ProcessError> unbindable_socket(const std::vector<PlannedSocket>& sockets, BoundBy part);

}  // namespace korvalen_cli::startup
