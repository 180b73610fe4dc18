#pragma once
// What routing-path handles and their manager exchange: the path itself, the classes of a
// handle's tunnel table, the requests handles send to the destination and the commands the
// manager pushes to each handle.
//
// Handles live in the tasks of streams; they meet the destination only through one bounded
// request channel (all handles to the manager), one bounded command channel per handle (the
// manager to that handle) and one-shot replies.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::destination::routing_path {

using korvalen_base::task::Duration;
using primitives::DestinationId;
using primitives::Lease;
using primitives::TunnelId;

// Room in the destination's request channel, shared by all of its handles.
inline constexpr std::size_t kRequestChannelCapacity = 512;
// Room in each handle's command channel.
inline constexpr std::size_t kCommandChannelCapacity = 128;
// An outbound tunnel reported expiring is taken to end this long after the report.
inline constexpr auto kExpiringTunnelLifetime = std::chrono::seconds(90);
// A tunnel or lease is used only while more than this remains before its end.
inline constexpr auto kEndMargin = std::chrono::seconds(30);
// Lease-set lookups a handle starts without a success before it gives up.
inline constexpr std::uint32_t kMaxLeaseSetQueries = 3;
// Leases remembered per remote destination (a lease set holds at most 16); beyond, the oldest
// learned goes first.
inline constexpr std::size_t kMaxLeasesPerRemote = 64;
// Remote destinations whose leases are remembered; the leases of further ones still reach their
// handles but are not kept for handles made later.
inline constexpr std::size_t kMaxRemotes = 4096;

// The route of one message: one of our outbound tunnels and one lease of the remote.
struct RoutingPath {
  DestinationId destination_id;
  TunnelId inbound;   // tunnel id of the remote's lease, the gateway is found by it
  TunnelId outbound;  // our outbound tunnel
  bool operator==(const RoutingPath&) const = default;
};

// A tunnel id with an end, since the UNIX epoch: a lease of a remote, or one of our outbound
// tunnels reported expiring.
struct TunnelExpiry {
  TunnelId tunnel_id;
  Duration expires{0};
  bool operator==(const TunnelExpiry&) const = default;
};

// The class of one entry of a handle's table (our outbound tunnels and the remote's leases
// together, keyed by tunnel id).
namespace tunnel_kind {
struct Outbound {
  TunnelId tunnel_id;
  bool operator==(const Outbound&) const = default;
};
struct ExpiringOutbound {
  TunnelId tunnel_id;
  Duration expires{0};  // report time + 90 s
  bool operator==(const ExpiringOutbound&) const = default;
};
struct FailingOutbound {
  TunnelId tunnel_id;
  std::optional<Duration> expires;  // absent when it was not expiring when marked
  bool operator==(const FailingOutbound&) const = default;
};
struct Inbound {
  TunnelId tunnel_id;
  Duration expires{0};
  bool operator==(const Inbound&) const = default;
};
struct FailingInbound {
  TunnelId tunnel_id;
  Duration expires{0};
  bool operator==(const FailingInbound&) const = default;
};
}  // namespace tunnel_kind

using TunnelKind = std::variant<tunnel_kind::Outbound, tunnel_kind::ExpiringOutbound, tunnel_kind::FailingOutbound,
                                tunnel_kind::Inbound, tunnel_kind::FailingInbound>;

// "Inbound { tunnel_id: 7, expires: 1700000000.5 }" and the like; "None" for no entry.
std::string debug(const TunnelKind& kind);
std::string debug(const std::optional<TunnelKind>& kind);

// The answer to a handle's lease-set request.
using LeaseSetQueryResult = Result<void, error::QueryError>;
// What the destination reports when a lookup of a remote's lease set ends: its leases, or why
// it failed.
using LeaseSetQueryOutcome = Result<std::vector<Lease>, error::QueryError>;

// Pushed by the manager to every handle (tunnel events) or to the handles of one remote (leases).
struct RoutingPathCommand {
  struct NewLeases {
    std::vector<TunnelExpiry> leases;
  };
  struct OutboundTunnelBuilt {
    TunnelId tunnel_id;
  };
  struct OutboundTunnelExpiring {
    TunnelId tunnel_id;
    Duration expires{0};
  };
  struct OutboundTunnelExpired {
    TunnelId tunnel_id;
  };
  // The value of an empty slot; ignored when received.
  struct Dummy {};

  std::variant<NewLeases, OutboundTunnelBuilt, OutboundTunnelExpiring, OutboundTunnelExpired, Dummy> kind;
};

struct RoutingPathHandleContext;

// Sent by handles to the destination.
struct RoutingPathRequest {
  // Asks for a new handle bound to the remote.
  struct BindHandle {
    DestinationId destination_id;
    korvalen_base::task::OneshotSender<RoutingPathHandleContext> reply;
  };
  // Asks for the remote's lease set; answered when a lookup of it ends.
  struct LeaseSetQuery {
    DestinationId destination_id;
    korvalen_base::task::OneshotSender<LeaseSetQueryResult> reply;
  };
  struct Dummy {};

  std::variant<BindHandle, LeaseSetQuery, Dummy> kind;
};

using RequestSender = korvalen_base::task::Sender<RoutingPathRequest>;
using RequestReceiver = korvalen_base::task::Receiver<RoutingPathRequest>;
using CommandSender = korvalen_base::task::Sender<RoutingPathCommand>;
using CommandReceiver = korvalen_base::task::Receiver<RoutingPathCommand>;

// What a new handle starts from: what the manager knows when it is bound.
struct RoutingPathHandleContext {
  std::vector<TunnelExpiry> leases;  // every stored lease of the remote, in stored order
  CommandReceiver command_rx;        // its own 128-slot command channel
  RequestSender request_tx;          // a clone of the destination's request sender
  std::vector<TunnelId> outbound_tunnels;
  std::vector<TunnelExpiry> expiring_tunnels;
};

}  // namespace korvalen_core::destination::routing_path
