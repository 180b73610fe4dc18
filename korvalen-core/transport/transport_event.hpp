#pragma once
// What a transport reports to the transport manager.

#include <variant>

#include "korvalen-core/error/termination_reason.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/transport/direction.hpp"

namespace korvalen_core::transport {

using error::TerminationReason;

struct TransportEvent {
  // A handshake completed; the transport holds the session until accept or reject.
  struct ConnectionEstablished {
    Direction direction;
    primitives::RouterId router_id;
  };
  // An accepted session ended.
  struct ConnectionClosed {
    primitives::RouterId router_id;
    TerminationReason reason;
  };
  // An outbound connection failed before its handshake completed.
  struct ConnectionFailure {
    primitives::RouterId router_id;
  };

  std::variant<ConnectionEstablished, ConnectionClosed, ConnectionFailure> value;
};

}  // namespace korvalen_core::transport
