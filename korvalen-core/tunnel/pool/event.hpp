#pragma once
// What a tunnel pool tells its owner, in the order the pool sent it. An inbound tunnel is named
// by its gateway's tunnel id in every event, an outbound tunnel by its own id.

#include <cstddef>
#include <string>
#include <variant>

#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"

namespace korvalen_core::tunnel::pool {

inline constexpr std::size_t kPoolEventCapacity = 64;

struct TunnelPoolEvent {
  // The pool has shut down at its owner's request; nothing follows.
  struct TunnelPoolShutDown {};
  struct InboundTunnelBuilt {
    primitives::TunnelId tunnel_id;
    primitives::Lease lease;
  };
  struct OutboundTunnelBuilt {
    primitives::TunnelId tunnel_id;
  };
  struct InboundTunnelExpired {
    primitives::TunnelId tunnel_id;
  };
  struct OutboundTunnelExpired {
    primitives::TunnelId tunnel_id;
  };
  struct InboundTunnelExpiring {
    primitives::TunnelId tunnel_id;
  };
  struct OutboundTunnelExpiring {
    primitives::TunnelId tunnel_id;
  };
  // A message for the owner that arrived through one of the pool's inbound tunnels.
  struct Message {
    i2np::Message message;
  };
  std::variant<TunnelPoolShutDown, InboundTunnelBuilt, OutboundTunnelBuilt, InboundTunnelExpired,
               OutboundTunnelExpired, InboundTunnelExpiring, OutboundTunnelExpiring, Message>
      value;

  std::string debug() const;
};

}  // namespace korvalen_core::tunnel::pool
