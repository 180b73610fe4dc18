#pragma once
// The element of a pool's message channel: what owners (and the pool's own context) hand the
// pool to send through its outbound tunnels.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/oneshot.hpp"

namespace korvalen_core::tunnel::pool {

inline constexpr std::size_t kPoolMessageCapacity = 4096;

struct TunnelPoolMessage {
  // A message that left one of the pool's inbound tunnels and that no listener claimed.
  struct Message {
    i2np::Message message;
  };
  struct RouterDeliveryWithFeedback {
    primitives::TunnelId tunnel_id;
    primitives::RouterId router_id;
    std::vector<std::uint8_t> message;
    korvalen_base::task::OneshotSender<korvalen_base::task::Unit> feedback;
  };
  struct RouterDelivery {
    primitives::RouterId router_id;
    std::vector<std::uint8_t> message;
    std::optional<primitives::TunnelId> outbound_tunnel;
  };
  struct TunnelDelivery {
    primitives::RouterId router_id;  // the gateway
    primitives::TunnelId tunnel_id;  // the gateway's tunnel id
    std::vector<std::uint8_t> message;
    std::optional<primitives::TunnelId> outbound_tunnel;
  };
  std::variant<Message, RouterDeliveryWithFeedback, RouterDelivery, TunnelDelivery> value;
};

}  // namespace korvalen_core::tunnel::pool
