#pragma once
// What a local destination reports to its owner, what a lease-set query answers, and where an
// outgoing message goes.

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "korvalen-core/destination/routing_path/types.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/primitives/lease_set.hpp"

namespace korvalen_core::destination {

using primitives::DestinationId;

struct DestinationEvent {
  // Client payloads of the Data cloves of one garlic message, in clove order.
  struct Messages {
    std::vector<std::vector<std::uint8_t>> messages;
  };
  // A lookup found the remote's lease set; it is cached now.
  struct LeaseSetFound {
    DestinationId destination_id;
  };
  struct LeaseSetNotFound {
    DestinationId destination_id;
    error::QueryError error;
  };
  struct TunnelPoolShutDown {};
  // An inbound tunnel was built: sign a lease set over these leases and publish it.
  struct CreateLeaseSet {
    std::vector<primitives::Lease> leases;
  };
  struct SessionTerminated {
    DestinationId destination_id;
  };

  std::variant<Messages, LeaseSetFound, LeaseSetNotFound, TunnelPoolShutDown, CreateLeaseSet, SessionTerminated> value;
};

enum class LeaseSetStatus : std::uint8_t {
  Found,     // a current lease set is cached
  NotFound,  // none is, a lookup has just started
  Pending,   // a lookup is already running
};

std::string_view debug(LeaseSetStatus status) noexcept;

struct MessageTarget {
  // Through our outbound tunnel `outbound` to the remote's lease `inbound`.
  struct RoutingPath {
    routing_path::RoutingPath path;
  };
  // Through a lease we draw and an outbound tunnel the pool picks.
  struct Destination {
    DestinationId destination_id;
  };
  std::variant<RoutingPath, Destination> value;

  static MessageTarget routing_path(routing_path::RoutingPath path) { return {RoutingPath{std::move(path)}}; }
  static MessageTarget destination(DestinationId id) { return {Destination{std::move(id)}}; }

  const DestinationId& destination_id() const noexcept {
    if (const auto* path = std::get_if<RoutingPath>(&value)) return path->path.destination_id;
    return std::get<Destination>(value).destination_id;
  }
};

}  // namespace korvalen_core::destination
