/*
 * Accepts the tunnel and lease-set notifications a destination sends and discards them, keeping
 * just the local id and the outbound tunnels it was built with. poll_next stays pending, so a
 * caller that loops until pending leaves at once and has no remote to look up. The tunnel list is
 * not updated by the built, expiring or expired calls.
 */
#pragma once
// Minimal routing-path manager until the real one lands: the destination's calls compile and do
// nothing, and no handle ever asks for a lease set.

#include <optional>
#include <vector>

#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"
#include "korvalen-util/task/future.hpp"
#include "korvalen-util/task/poll.hpp"

namespace korvalen_core::destination::routing_path {

struct RoutingPath {
  primitives::DestinationId destination_id;
  primitives::TunnelId inbound;
  primitives::TunnelId outbound;
};

using LeaseSetQueryResult = Result<std::vector<primitives::Lease>, error::QueryError>;

template <class R>
class RoutingPathManager {
 public:
  RoutingPathManager(primitives::DestinationId local, std::vector<primitives::TunnelId> outbound_tunnels)
      : local_(std::move(local)), outbound_tunnels_(std::move(outbound_tunnels)) {}

  void on_outbound_tunnel_built(primitives::TunnelId) {}
  void on_outbound_tunnel_expiring(primitives::TunnelId) {}
  void on_outbound_tunnel_expired(primitives::TunnelId) {}
  // The result is taken by value and destroyed on return, leases or error alike.
  void on_lease_set_query_result(const primitives::DestinationId&, LeaseSetQueryResult) {}
  // The waker is not registered, so this cannot wake the task that polls it.
  korvalen_util::task::Poll<primitives::DestinationId> poll_next(korvalen_util::task::Context&) {
    return korvalen_util::task::Pending;
  }

 private:
  primitives::DestinationId local_;
  std::vector<primitives::TunnelId> outbound_tunnels_;
};

}  // namespace korvalen_core::destination::routing_path
