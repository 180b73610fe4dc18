/*
 * Fans transport events out to the registered subsystems over their channels. Connection changes
 * go to every subsystem and wait for room, while received messages are split into a tunnel list
 * and a database list, each offered once to the subsystem at its fixed position. A full channel
 * therefore delays a connection report but costs a message list.
 */
#include "korvalen-core/subsystem/subsystem_handle.hpp"

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::subsystem {

namespace {

constexpr const char* kTarget = "korvalen::subsystem";

using korvalen_base::task::Async;

// `event` is copied for every subsystem; each send waits for room.
Async<void> report_to_all(std::vector<EventSender> senders, InnerSubsystemEvent event) {
  // Sends run one after another, so a full channel also holds back the subsystems behind it. The
  // senders and the event are taken by value because the coroutine may outlive the handle and the
  // caller's arguments.
  for (auto& tx : senders) {
    // A closed channel hands the event back; its service is gone, so it is dropped.
    (void)co_await tx.send(event);
  }
}

const char* error_text(korvalen_base::task::SendErrorKind kind) {
  return kind == korvalen_base::task::SendErrorKind::Full ? "Full" : "Closed";
}

}  // namespace

Async<void> SubsystemHandle::report_connection_established(primitives::RouterId router_id, MessageSender tx,
                                                            std::optional<korvalen_base::net::IpAddr> address) const {
  return report_to_all(senders_, InnerSubsystemEvent{InnerSubsystemEvent::ConnectionEstablished{
                                     std::move(router_id), std::move(tx), address}});
}

// Leaves the session sender empty, so the receiver cannot tell which session of this router ended.
Async<void> SubsystemHandle::report_connection_closed(primitives::RouterId router_id) const {
  return report_to_all(senders_, InnerSubsystemEvent{InnerSubsystemEvent::ConnectionClosed{std::move(router_id)}});
}

Async<void> SubsystemHandle::report_connection_closed(primitives::RouterId router_id, MessageSender session) const {
  return report_to_all(senders_, InnerSubsystemEvent{InnerSubsystemEvent::ConnectionClosed{std::move(router_id),
                                                                                            std::move(session)}});
}

Async<void> SubsystemHandle::report_connection_failure(primitives::RouterId router_id) const {
  return report_to_all(senders_, InnerSubsystemEvent{InnerSubsystemEvent::ConnectionFailure{std::move(router_id)}});
}

// Passes its own vector on by reference, since the batch version empties the one it is given.
Result<void, error::Error> SubsystemHandle::dispatch_messages(const primitives::RouterId& router_id,
                                                              std::vector<i2np::Message> messages) {
  return dispatch_batch(router_id, messages);
}

Result<void, error::Error> SubsystemHandle::dispatch_batch(const primitives::RouterId& router_id,
                                                           std::vector<i2np::Message>& messages,
                                                           const std::shared_ptr<BatchPool>& pool) {
  // Counting first lets each list reserve its exact size: 5 messages with 2 for the database give
  // 3 and 2. Neither list then regrows, so each takes at most one block from the pool.
  std::size_t database = 0;
  for (const auto& message : messages) database += i2np::is_database_message(message.message_type) ? 1 : 0;
  const BatchAllocator<ReceivedMessage> allocator(pool);
  ReceivedMessages tunnel(allocator);
  ReceivedMessages netdb(allocator);
  tunnel.reserve(messages.size() - database);
  netdb.reserve(database);
  for (auto& message : messages) {
    // The type has to be read before the message is moved from.
    auto& list = i2np::is_database_message(message.message_type) ? netdb : tunnel;
    list.emplace_back(router_id, std::move(message));
  }
  // Removes the moved-from messages but leaves the vector's capacity, so the caller can fill it
  // again without allocating.
  messages.clear();

  // An empty list is not sent, so its subsystem need not be registered for this batch.
  if (!tunnel.empty()) {
    if (senders_.size() <= kTunnelPosition) error::invariant_failed("tunnel manager subsystem to exist");
    // Does not wait: on a full or closed channel the list is lost and logged, and the database
    // list below is still offered.
    if (auto refused = senders_[kTunnelPosition].try_send(
            InnerSubsystemEvent{InnerSubsystemEvent::I2np{std::move(tunnel)}})) {
      KLOG_DEBUG(kTarget, "failed to dispatch mesage to `TunnelManager`", KV("error", error_text(refused->kind)));
    }
  }
  if (!netdb.empty()) {
    if (senders_.size() <= kNetDbPosition) error::invariant_failed("netdb subsystem to exist");
    if (auto refused =
            senders_[kNetDbPosition].try_send(InnerSubsystemEvent{InnerSubsystemEvent::I2np{std::move(netdb)}})) {
      KLOG_DEBUG(kTarget, "failed to dispatch mesage to `NetDb`", KV("error", error_text(refused->kind)));
    }
  }
  // Refused lists do not change the result, so success here does not mean the messages were
  // delivered.
  return Ok{};
}

}  // namespace korvalen_core::subsystem
