/*
 * Builds the texts of routing errors and of the route and message they carry. RoutingError picks a
 * lambda by the active alternative and asks the parts for their own texts. The readable form
 * leaves the undelivered message out, while the diagnostic form includes it.
 */
#include "korvalen-core/error/routing_error.hpp"

#include "korvalen-core/error/overloaded.hpp"

namespace korvalen_core::error {

// Keeps the kind of id visible in "route not found: TunnelId(5)"; a bare 5 could be a tunnel or a
// message.
std::string RouteKind::to_string() const { return debug(); }

std::string RouteKind::debug() const {
  return std::visit(Overloaded{
                        [](const Tunnel& v) { return v.tunnel_id.debug(); },
                        [](const Message& v) { return v.message_id.debug(); },
                    },
                    value_);
}

std::string UndeliveredMessage::debug() const {
  // The constructor that takes a shared_ptr leaves debug_ null, so such a message prints as plain
  // "Message" even when the pointer is set.
  if (message_ == nullptr || debug_ == nullptr) return "Message";
  return debug_(*message_);
}

std::string RoutingError::to_string() const {
  // std::visit needs the same return type from each lambda, so bare literals are wrapped in
  // std::string to match the concatenated texts.
  return std::visit(Overloaded{
                        [](const RouteNotFound& v) { return "route not found: " + v.route.to_string(); },
                        [](const FailedToParseRoute&) { return std::string("failed to parse route"); },
                        [](const ChannelFull&) { return std::string("channel full"); },
                        [](const ChannelClosed&) { return std::string("channel closed"); },
                        [](const TunnelExists& v) {
                          // Uses the readable form of the id, giving "tunnel (9) exists in the
                          // routing table", where debug gives TunnelExists(TunnelId(9)).
                          return "tunnel (" + v.tunnel_id.to_string() + ") exists in the routing table";
                        },
                    },
                    value_);
}

std::string RoutingError::debug() const {
  return std::visit(Overloaded{
                        [](const RouteNotFound& v) {
                          return "RouteNotFound(" + v.message.debug() + ", " + v.route.debug() + ")";
                        },
                        [](const FailedToParseRoute& v) { return "FailedToParseRoute(" + v.message.debug() + ")"; },
                        [](const ChannelFull& v) { return "ChannelFull(" + v.message.debug() + ")"; },
                        [](const ChannelClosed& v) { return "ChannelClosed(" + v.message.debug() + ")"; },
                        [](const TunnelExists& v) { return "TunnelExists(" + v.tunnel_id.debug() + ")"; },
                    },
                    value_);
}

}  // namespace korvalen_core::error
