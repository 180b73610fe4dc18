#pragma once
// LocalDestination's sending path: a payload is encrypted for the remote, wrapped in an I2NP
// Garlic message and handed to the pool for one of the remote's leases. A message for a remote
// whose cached lease set has expired waits (bounded) for the lookup that refreshes it. A message
// that cannot be handed over is reported as an error.

#include "korvalen-core/destination/local/local_destination.hpp"

namespace korvalen_core::destination {

template <class R>
Result<void, Error> LocalDestination<R>::send_message(const MessageTarget& target, std::vector<std::uint8_t> payload) {
  auto garlic = session_manager_.encrypt(target.destination_id(), std::move(payload));
  if (!garlic) return err(Error(garlic.error()));
  return send_encrypted_message(target, std::move(garlic).value());
}

template <class R>
Result<void, Error> LocalDestination<R>::send_encrypted_message(const MessageTarget& target,
                                                                std::vector<std::uint8_t> message) {
  return route(target, std::move(message), std::nullopt);
}

template <class R>
void LocalDestination<R>::send_pending_messages(const DestinationId& remote, PendingQueue queue) {
  for (auto& pending : queue) {
    auto sent = route(MessageTarget::destination(remote), std::move(pending.message), pending.queued);
    if (!sent) {
      KLOG_DEBUG(kTarget, "failed to send pending message", KV("local", destination_id_), KV("remote", remote),
                 KV("error", sent.error()));
    }
  }
}

// `queued` is when a message that waits again was first queued, so that it keeps its age.
template <class R>
Result<void, Error> LocalDestination<R>::route(const MessageTarget& target, std::vector<std::uint8_t> message,
                                               std::optional<typename R::Instant> queued) {
  const auto& remote = target.destination_id();
  auto* entry = remote_lease_sets_.find(remote);
  if (!entry) {
    // Also reached for the acknowledgements of sessions that strangers open: bounded.
    warn_limited(missing_lease_set_log_, "`Destination::encrypt()` called but lease set is missing",
                 KV("remote", remote));
    return err(Error(Error::InvalidState{}));
  }
  if (!is_current(entry->lease_set, R::time_since_epoch())) {
    KLOG_DEBUG(kTarget, "postpone outbound message, remote lease set is expired", KV("local", destination_id_),
               KV("remote", remote));
    remote_lease_sets_.queue(*entry, {std::move(message), queued.value_or(R::now())});
    (void)query_lease_set(remote);
    return Ok{};
  }
  auto garlic = wrap_garlic(message);
  if (!garlic) {
    KLOG_DEBUG(kTarget, "failed to build garlic message", KV("local", destination_id_), KV("remote", remote),
               KV("error", garlic.error()));
    return err(std::move(garlic).error());
  }
  if (const auto* path = std::get_if<MessageTarget::RoutingPath>(&target.value)) {
    return send_on_path(*entry, path->path, std::move(garlic).value());
  }
  return send_to_lease(remote, entry->lease_set, std::move(garlic).value());
}

// One lease drawn at random among those that have not ended; the pool picks the outbound tunnel.
template <class R>
Result<void, Error> LocalDestination<R>::send_to_lease(const DestinationId& remote,
                                                       const primitives::LeaseSet2& lease_set,
                                                       std::vector<std::uint8_t> garlic) {
  const auto now = R::time_since_epoch();
  std::array<const primitives::Lease*, primitives::LeaseSet2::kMaxLeases> running{};
  std::size_t count = 0;
  for (const auto& lease : lease_set.leases) {
    if (!lease_ended(lease, now) && count < running.size()) running[count++] = &lease;
  }
  // A current lease set has one running lease at least.
  if (count == 0) error::invariant_failed("to exist");
  const auto& lease = *running[random_u32() % count];
  auto sent = tunnel::pool::TunnelSender::create(tunnel_pool_handle_, std::move(garlic))
                  .tunnel_delivery(lease.router_id, lease.tunnel_id)
                  .try_send();
  if (!sent) {
    KLOG_DEBUG(kTarget, "failed to send message to tunnel", KV("local", destination_id_), KV("remote", remote),
               KV("error", sent.error()));
    return err(Error(sent.error()));
  }
  return Ok{};
}

// Through the path's outbound tunnel to its lease, found in the lease set or among the leases
// that a newer lease set replaced.
template <class R>
Result<void, Error> LocalDestination<R>::send_on_path(const RemoteLeaseSet<R>& entry,
                                                      const routing_path::RoutingPath& path,
                                                      std::vector<std::uint8_t> garlic) {
  const primitives::Lease* lease = nullptr;
  for (const auto& candidate : entry.lease_set.leases) {
    if (candidate.tunnel_id == path.inbound) {
      lease = &candidate;
      break;
    }
  }
  if (!lease) {
    if (const auto found = entry.previous_leases.find(path.inbound); found != entry.previous_leases.end()) {
      lease = &found->second;
    }
  }
  if (!lease) {
    KLOG_WARN(kTarget, "lease set for selected ibgw doesn't exist", KV("destination_id", path.destination_id),
              KV("inbound", path.inbound), KV("outbound", path.outbound));
    return err(Error(Error::Missing{}));
  }
  KLOG_TRACE(kTarget, "send message via route", KV("local", destination_id_), KV("remote", path.destination_id),
             KV("ibgw_tunnel_id", path.inbound), KV("ibgw_router_id", lease->router_id),
             KV("obgw_tunnel_id", path.outbound));
  auto sent = tunnel::pool::TunnelSender::create(tunnel_pool_handle_, std::move(garlic))
                  .tunnel_delivery(lease->router_id, path.inbound)
                  .with_outbound_tunnel(path.outbound)
                  .try_send();
  if (!sent) {
    KLOG_DEBUG(kTarget, "failed to send message to tunnel via routing path", KV("local", destination_id_),
               KV("remote", path.destination_id), KV("inbound", path.inbound), KV("router_id", lease->router_id),
               KV("outbound", path.outbound), KV("error", sent.error()));
    return err(Error(sent.error()));
  }
  return Ok{};
}

// The I2NP Garlic message around a garlic body: a fresh random id, expiring 8 s from now.
template <class R>
ErrorOr<std::vector<std::uint8_t>> LocalDestination<R>::wrap_garlic(std::span<const std::uint8_t> message) const {
  return i2np::MessageBuilder::standard()
      .with_message_type(i2np::MessageType::Garlic)
      .with_message_id(random_u32())
      .with_expiration(R::time_since_epoch() + kGarlicLifetime)
      .with_payload(message)
      .build();
}

}  // namespace korvalen_core::destination
