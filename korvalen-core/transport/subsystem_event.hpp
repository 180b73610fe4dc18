#pragma once
// What a registered subsystem reads from its TransportService, and the commands the services
// send to the transport manager.

#include <cstddef>
#include <optional>
#include <variant>

#include "korvalen-base/task/net.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/subsystem/inner_subsystem_event.hpp"

namespace korvalen_core::transport {

inline constexpr std::size_t kCommandChannelCapacity = 256;

struct SubsystemEvent {
  struct ConnectionEstablished {
    primitives::RouterId router_id;
    // The remote address of the session, when the transport knows it.
    std::optional<korvalen_base::net::IpAddr> address = std::nullopt;
  };
  struct ConnectionClosed {
    primitives::RouterId router_id;
  };
  struct ConnectionFailure {
    primitives::RouterId router_id;
  };
  struct I2np {
    subsystem::ReceivedMessages messages;
  };
  // Never yielded.
  struct Dummy {};

  std::variant<ConnectionEstablished, ConnectionClosed, ConnectionFailure, I2np, Dummy> value;
};

struct TransportManagerCommand {
  struct Connect {
    primitives::RouterId router_id;
  };
  // Never sent.
  struct Dummy {};

  std::variant<Connect, Dummy> value;
};

}  // namespace korvalen_core::transport
