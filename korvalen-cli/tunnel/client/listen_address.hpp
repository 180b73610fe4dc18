#pragma once
// Where a client tunnel listens: its `address` (127.0.0.1 when absent) and `port`. An IP literal
// is taken as it stands; a host name is resolved, and its addresses are tried in order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-base/task/net.hpp"

namespace korvalen_cli::tunnel::client {

inline constexpr std::string_view kDefaultListenHost = "127.0.0.1";

// "host:port" as the log lines show it.
std::string listen_text(const std::optional<std::string>& address, std::uint16_t port);

// The addresses to try binding, in order; empty when the name resolves to nothing.
std::vector<korvalen_base::net::SocketAddr> listen_candidates(const std::optional<std::string>& address,
                                                              std::uint16_t port);

}  // namespace korvalen_cli::tunnel::client
