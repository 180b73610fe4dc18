#pragma once
// ReplyRegistration: what maintenance registered so that a build reply reaches its listener.
// A zero-hop receiver owns its own routing-table entry; an inbound build's reply comes back under
// a listener of the routing table; an outbound build's reply returning through a pool's inbound
// tunnel has a listener (and garlic tag) in that pool's context, held by its guard.

#include <utility>
#include <variant>

#include "korvalen-core/ids/message_id.hpp"
#include "korvalen-core/tunnel/pool/context.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"

namespace korvalen_core::tunnel::pool::build_listener {

struct ZeroHop {};
struct RoutingTableListener {
  ids::MessageId message_id;
};
struct PoolContextListener {
  // Dropping the guard removes the listener and its garlic tag unless the reply took it first,
  // so a listener drawn anew under the same id is left alone.
  ListenerGuard guard;
};

using ReplyRegistration = std::variant<ZeroHop, RoutingTableListener, PoolContextListener>;

// Removes what is left of `registration`; removing one that is already gone changes nothing.
inline void remove_registration(ReplyRegistration& registration, TunnelRoutingTable& routing_table) {
  if (auto* listener = std::get_if<RoutingTableListener>(&registration)) {
    routing_table.remove_listener(listener->message_id);
  } else if (auto* pool_listener = std::get_if<PoolContextListener>(&registration)) {
    [[maybe_unused]] auto released = std::move(pool_listener->guard);
  }
  registration = ZeroHop{};
}

// The reply arrived: whoever delivered it has already taken the registration out.
inline void forget_registration(ReplyRegistration& registration) {
  if (auto* pool_listener = std::get_if<PoolContextListener>(&registration)) pool_listener->guard.keep();
  registration = ZeroHop{};
}

}  // namespace korvalen_core::tunnel::pool::build_listener
