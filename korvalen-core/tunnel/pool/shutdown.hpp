#pragma once
// The pool's answer to its owner's shutdown request (fired or dropped): the inbound tunnels
// leave the routing table, so nothing more reaches the pool, then the owner gets
// TunnelPoolShutDown, the pool's last event.

#include <string_view>
#include <vector>

#include "korvalen-core/primitives/tunnel_id.hpp"
#include "korvalen-core/tunnel/pool/context.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::tunnel::pool {

inline constexpr std::string_view kPoolTarget = "korvalen::tunnel::pool";

// `Table` is the router's routing table (anything with `remove_tunnel(TunnelId)`);
// `inbound_tunnels` are the local tunnel ids of the pool's inbound tunnels.
template <class Table>
void confirm_shutdown(const TunnelPoolContextHandle& context, std::string_view name,
                      const std::vector<primitives::TunnelId>& inbound_tunnels, Table& table) {
  KLOG_INFO("korvalen::sam", "tunnel pool shutting down", KV("name", name));
  for (const auto id : inbound_tunnels) table.remove_tunnel(id);
  if (auto sent = context.send_event(TunnelPoolEvent{TunnelPoolEvent::TunnelPoolShutDown{}}); !sent.ok()) {
    KLOG_WARN(kPoolTarget, "failed to sent shutdown confirmation to tunnel pool owner",
              KV("error", error::debug(sent.error())));
  }
}

}  // namespace korvalen_core::tunnel::pool
