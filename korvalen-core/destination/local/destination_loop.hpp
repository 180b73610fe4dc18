/*
 * Turns tunnel traffic, session output and lease set lookups into events for the owner of a
 * LocalDestination. An inbound message goes from poll_next through on_pool_event to
 * handle_message, which gives back payloads, an empty list when the message was used up
 * internally, or an error that is counted and dropped. Lookup results and routing path requests
 * meet in the routing path manager, which is told the outcome of each lookup, and in the cache of
 * remote lease sets. The methods share the counters, the log limiters and failure_logged_.
 */
#pragma once
// LocalDestination's event loop. Each poll drains, in order: the pool's events (step 1, with the
// inbound messages of step 2), the session manager's stream (step 3), one finished lookup (step
// 4), the routing-path requests (step 5), the lease-set publisher (step 6) and the maintenance
// timer (step 7). Steps 1, 3 and 5 take everything their source has ready; the first event for
// the owner ends the call.

#include "korvalen-core/destination/local/local_destination.hpp"
#include "korvalen-core/error/overloaded.hpp"
#include "korvalen-core/i2np/database/search_reply.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/i2np/delivery_status.hpp"

namespace korvalen_core::destination {

// Pending is returned only after every step has run, so each source has been polled and can wake
// the task. An early return leaves the later steps unpolled, so the owner must poll again after
// every event. An empty Event means that a source has ended and the stream with it.
template <class R>
korvalen_base::task::Poll<std::optional<DestinationEvent>> LocalDestination<R>::poll_next(
    korvalen_base::task::Context& cx) {
  for (;;) {
    auto polled = tunnel_pool_handle_.poll_next(cx);
    if (polled.is_pending()) break;
    auto event = polled.take();
    if (!event) return Event();
    if (auto out = on_pool_event(std::move(*event))) return std::move(*out);
  }

  for (;;) {
    auto polled = session_manager_.poll_next(cx);
    if (polled.is_pending()) break;
    auto event = polled.take();
    if (!event) return Event();
    if (auto* ended = std::get_if<session::SessionTerminated>(&*event)) {
      return Event(DestinationEvent{DestinationEvent::SessionTerminated{ended->destination_id}});
    }
    auto& send = std::get<session::SendMessage>(*event);
    // A failed send costs only this message: it is logged under a limit and the loop goes on, with
    // no retry here.
    auto sent = send_encrypted_message(MessageTarget::destination(send.destination_id), std::move(send.message));
    if (!sent) warn_limited(failed_send_log_, "failed to send message", KV("error", sent.error()));
  }

  // An if and not a loop, because a finished lookup always ends the call with a return.
  if (auto finished = query_tasks_.poll_next(cx); finished.is_ready()) {
    auto output = finished.take();
    if (!output) return Event();
    return Event(on_lookup_result(std::move(*output)));
  }

  // Requests give the owner no event, so all that are ready can be taken in one call.
  for (;;) {
    auto polled = routing_path_manager_.poll_next(cx);
    if (polled.is_pending()) break;
    on_routing_path_request(polled.take());
  }

  if (lease_set_manager_.poll(cx).is_ready()) {
    KLOG_WARN(kTarget, "lease set manager exited", KV("local", destination_id_));
    return Event();
  }

  if (maintenance_timer_.poll(cx).is_ready()) {
    KLOG_DEBUG(kTarget, "pruning stale lease sets", KV("local", destination_id_));
    remote_lease_sets_.prune(R::time_since_epoch());
    routing_path_manager_.on_maintenance();
    // The new timer is polled at once because a timer that was never polled has no waker and would
    // not wake the task for the next round.
    maintenance_timer_ = R::timer(kDestinationMaintenanceInterval);
    (void)maintenance_timer_.poll(cx);
  }

  waker_ = cx.waker();
  return korvalen_base::task::Pending;
}

// An event for the owner, or nothing to go on with the next pool event.
template <class R>
std::optional<typename LocalDestination<R>::Event> LocalDestination<R>::on_pool_event(
    tunnel::pool::TunnelPoolEvent event) {
  using E = tunnel::pool::TunnelPoolEvent;
  return std::visit(
      error::Overloaded{
          [](E::TunnelPoolShutDown&) -> std::optional<Event> {
            return Event(DestinationEvent{DestinationEvent::TunnelPoolShutDown{}});
          },
          [this](E::InboundTunnelBuilt& built) -> std::optional<Event> {
            KLOG_TRACE(kTarget, "inbound tunnel built", KV("local", destination_id_), KV("tunnel_id", built.tunnel_id));
            auto leases = lease_set_manager_.on_inbound_tunnel_built(built.lease);
            return Event(DestinationEvent{DestinationEvent::CreateLeaseSet{std::move(leases)}});
          },
          [this](E::OutboundTunnelBuilt& built) -> std::optional<Event> {
            routing_path_manager_.on_outbound_tunnel_built(built.tunnel_id);
            return std::nullopt;
          },
          [this](E::OutboundTunnelExpiring& expiring) -> std::optional<Event> {
            routing_path_manager_.on_outbound_tunnel_expiring(expiring.tunnel_id);
            return std::nullopt;
          },
          [this](E::OutboundTunnelExpired& expired) -> std::optional<Event> {
            routing_path_manager_.on_outbound_tunnel_expired(expired.tunnel_id);
            return std::nullopt;
          },
          [this](E::InboundTunnelExpiring& expiring) -> std::optional<Event> {
            lease_set_manager_.on_inbound_tunnel_expiring(expiring.tunnel_id);
            return std::nullopt;
          },
          [](E::InboundTunnelExpired&) -> std::optional<Event> { return std::nullopt; },
          [this](E::Message& inbound) -> std::optional<Event> {
            // Cleared before each message; handle_message sets it only when a log limiter let the
            // line through. The general warning below then follows the same limit, while
            // rejected_messages counts every failure, logged or not.
            failure_logged_ = false;
            auto payloads = handle_message(std::move(inbound.message));
            if (!payloads) {
              ++counters_.rejected_messages;
              if (failure_logged_) {
                KLOG_WARN(kTarget, "failed to handle inbound message", KV("local", destination_id_),
                          KV("error", payloads.error()));
              }
              return std::nullopt;
            }
            // An empty list marks a message that was handled but holds nothing for the owner, so
            // no event is made.
            if (payloads->empty()) return std::nullopt;
            return Event(DestinationEvent{DestinationEvent::Messages{std::move(payloads).value()}});
          },
      },
      event.value);
}

template <class R>
ErrorOr<typename LocalDestination<R>::Payloads> LocalDestination<R>::handle_message(i2np::Message message) {
  KLOG_TRACE(kTarget, "inbound message to destination", KV("local", destination_id_),
             KV("message_id", message.message_id), KV("message_type", i2np::debug(message.message_type)));
  korvalen_base::log::LimitScope limited(parse_lines_, started_.elapsed());
  switch (message.message_type) {
    case i2np::MessageType::DatabaseStore:
      return handle_database_store(message);
    case i2np::MessageType::DatabaseSearchReply: {
      auto reply = i2np::database::DatabaseSearchReply::parse(message.payload);
      if (!reply) {
        failure_logged_ = warn_limited(malformed_reply_log_, "received malformed database search reply");
        return err(Error(Error::InvalidData{}));
      }
      lease_set_manager_.on_database_search_reply(reply->key, std::move(reply->routers));
      return Payloads{};
    }
    case i2np::MessageType::DeliveryStatus: {
      const auto status = i2np::DeliveryStatus::parse(message.payload);
      if (!status) {
        failure_logged_ = warn_limited(malformed_status_log_, "received malformed delivery status");
        return err(Error(Error::InvalidData{}));
      }
      KLOG_TRACE(kTarget, "delivery status", KV("local", destination_id_), KV("token", status->message_id));
      return Payloads{};
    }
    case i2np::MessageType::Garlic: {
      // Checked before decryption, so the session manager never sees a payload below the minimum.
      if (message.payload.size() < kMinGarlicLen) {
        failure_logged_ =
            warn_limited(short_garlic_log_, "garlic message is too short", KV("payload_len", message.payload.size()));
        return err(Error(Error::InvalidData{}));
      }
      auto cloves = session_manager_.decrypt(message.payload, primitives::MessageId(message.message_id));
      if (!cloves) {
        // No line is written here, so the limiter is asked directly: if it admits, the caller's
        // warning is printed with the decryption error; if not, the line is counted as suppressed.
        const auto admitted = undecryptable_log_.admit(started_.elapsed());
        if (admitted) failure_logged_ = true;
        else ++counters_.suppressed_log_lines;
        return err(Error(cloves.error()));
      }
      return on_garlic_message(std::move(cloves).value());
    }
    default:
      failure_logged_ = warn_limited(unsupported_log_, "unsupported message type for destination",
                                     KV("message_type", i2np::debug(message.message_type)),
                                     KV("message_id", message.message_id));
      return err(Error(Error::NotSupported{}));
  }
}

template <class R>
ErrorOr<typename LocalDestination<R>::Payloads> LocalDestination<R>::handle_database_store(
    const i2np::Message& message) {
  auto store = i2np::database::DatabaseStore::parse<R>(message.payload);
  if (!store) {
    failure_logged_ = warn_limited(malformed_store_log_, "received malformed database store");
    return err(Error(Error::InvalidData{}));
  }
  const auto* lease_set = std::get_if<primitives::LeaseSet2>(&store->payload.value);
  if (!lease_set) {
    failure_logged_ = warn_limited(router_info_store_log_, "unexpected router info database store");
    return err(Error(Error::InvalidData{}));
  }
  // A store that arrives as a plain message goes to the lease set manager and is not cached here;
  // one inside a garlic clove goes to the cache of remote lease sets through on_garlic_message.
  lease_set_manager_.on_database_store(store->key, *lease_set);
  return Payloads{};
}

template <class R>
DestinationEvent LocalDestination<R>::on_lookup_result(LookupOutput output) {
  // Refers into output, which this method owns; only output.result is moved from below, so the id
  // stays valid to the end.
  auto& remote = output.destination_id;
  // A floodfill's answer for another destination is no answer for this one.
  if (output.result.ok() && output.result->header.destination.id() != remote) {
    warn_limited(foreign_answer_log_, "lease set lookup answered with another destination",
                 KV("destination_id", remote));
    // Rewriting the result as an error sends it through the failure branch below, so the routing
    // paths still get an answer and the query entry is still removed.
    output.result = err(error::QueryError::Malformed);
  }
  if (!output.result) {
    const auto error = output.result.error();
    routing_path_manager_.on_lease_set_query_result(remote, err(error));
    lease_set_queries_.erase(remote);
    return DestinationEvent{DestinationEvent::LeaseSetNotFound{remote, error}};
  }
  auto lease_set = std::move(output.result).value();
  // The leases and the public key are read before the lease set is moved into the cache.
  routing_path_manager_.on_lease_set_query_result(remote, lease_set.leases);
  lease_set_queries_.erase(remote);
  // The session manager must have the remote's key before the messages that waited for this lookup
  // are sent at the end.
  session_manager_.add_remote_destination(remote, lease_set.public_keys.front());
  auto queue = remote_lease_sets_.store_found(remote, std::move(lease_set));
  if (!queue.empty()) send_pending_messages(remote, std::move(queue));
  return DestinationEvent{DestinationEvent::LeaseSetFound{remote}};
}

// A handle asked for the remote's lease set. A cached one with a lease that outlives the
// routing-path margin answers it at once; otherwise a lookup answers it.
template <class R>
void LocalDestination<R>::on_routing_path_request(const DestinationId& remote) {
  auto status = query_lease_set(remote);
  if (status == LeaseSetStatus::Found) {
    // The dereference relies on Found meaning that the cache holds an entry for this remote.
    const auto& lease_set = remote_lease_sets_.find(remote)->lease_set;
    const auto margin = R::time_since_epoch() + std::chrono::duration_cast<korvalen_base::task::Duration>(
                                                    kRoutingPathLeaseMargin);
    // One lease past the margin is enough, and then all leases are handed over; a lease that
    // expires exactly at the margin does not count.
    const bool usable = std::any_of(lease_set.leases.begin(), lease_set.leases.end(),
                                    [margin](const primitives::Lease& lease) { return lease.expires > margin; });
    if (usable) {
      KLOG_DEBUG(kTarget, "lease set requsted by routing path manager but it's available", KV("local", destination_id_),
                 KV("destination_id", remote));
      routing_path_manager_.on_lease_set_query_result(remote, lease_set.leases);
      return;
    }
    // A cached entry starts no lookup by itself, so one is started here when every cached lease
    // ends too soon or the list is empty. The routing path manager gets its answer later, from
    // on_lookup_result.
    start_lookup(remote);
    status = LeaseSetStatus::NotFound;
  }
  KLOG_TRACE(kTarget, "lease set requested by routing path manager", KV("local", destination_id_),
             KV("destination_id", remote), KV("status", debug(status)));
}

}  // namespace korvalen_core::destination
