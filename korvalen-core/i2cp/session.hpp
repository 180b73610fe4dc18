/*
 * Runs one client's I2CP session as a state machine driven by poll. A client message is answered
 * at once, passed to the destination, or parked in waiters_ or host_lookups_ until a later event,
 * finished task or deadline settles it. Handlers only queue their replies; the bytes leave when
 * poll drives the socket. The handlers share waiters_ and destination_ without a lock, so they
 * must run one at a time from the polling task. A DestroySession for this session drops the
 * destination and leaves poll with nothing to do but flush the socket.
 */
#pragma once
// `I2cpSession<R>`: an active I2CP session, bound to one local destination. One task: each poll
// takes the client's socket, the destination's events, the lookups by name and the lookup
// deadlines, in that order. The socket and the destination give at most a few items per poll and
// the task wakes itself for the rest, so a client that keeps writing cannot hold back its
// destination's events (a reply session stays unconfirmed while they wait, and inbound messages
// back up into the pool, which drops them). It answers the client's requests, keeps the
// destination's lease set current, sends the client's payloads and delivers what arrives as
// MessagePayloads (no MessageStatus is ever sent).
//
// A remote whose lease set is not cached gets one waiter: the payloads for it (at most 64, the
// oldest dropped) and the lookups by hash of it, all served by the outcome of one query; a lookup
// still waiting after its timeout (clamped to 1-60 s) is answered not found.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/metrics/metrics_handle.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/destination/local/local_destination.hpp"
#include "korvalen-core/i2cp/metrics.hpp"
#include "korvalen-core/i2cp/pending.hpp"
#include "korvalen-core/netdb/handle/handle.hpp"

namespace korvalen_core::i2cp {

inline constexpr const char* kSessionTarget = "korvalen::i2cp::session";
inline constexpr const char* kSessionOptionTarget = "korvalen_core::i2cp::session";

// R supplies the runtime: clock, timers, join set and TCP stream. destination_ is engaged from
// construction until a DestroySession for this session, which sets closing_ in the same step, so
// code that runs while closing_ is false may dereference it unchecked.
template <class R>
class I2cpSession {
 public:
  using Output = korvalen_base::task::Unit;
  using Destination = destination::LocalDestination<R>;

  static constexpr std::size_t kMaxPayloadsPerRemote = 64;
  // With 64 lookups waiting on one remote, the 65th is answered not found at once; the waiting
  // ones keep their place.
  static constexpr std::size_t kMaxLookupsPerRemote = 64;
  // Bounds the remotes waited for at one time. Past it a new remote's payload is dropped and its
  // lookup answered not found, while remotes that already have a waiter still accept more.
  static constexpr std::size_t kMaxWaiters = 1024;
  static constexpr std::size_t kMaxNameLookups = 64;
  static constexpr auto kMinLookupTimeout = std::chrono::seconds(1);
  static constexpr auto kMaxLookupTimeout = std::chrono::seconds(60);
  // Deadlines are checked on this tick rather than with a timer per lookup, so an answer can come
  // about one tick late: a 1 s lookup is answered not found at roughly 1 to 1.25 s.
  static constexpr auto kDeadlineTick = std::chrono::milliseconds(250);
  static constexpr std::size_t kMaxLoggedOptions = 64;
  // What one poll takes of each source before the task wakes itself for the rest.
  static constexpr std::size_t kClientMessagesPerPoll = 4;
  static constexpr std::size_t kEventsPerPoll = 16;

  // Carries the ids of the request along with the answer, because lookups by name may finish in
  // another order than they were asked. An empty destination means not found.
  struct HostLookupResult {
    I2cpSessionId session_id;
    std::uint32_t request_id;
    std::optional<std::vector<std::uint8_t>> destination;
  };

  // Members are initialised in the order they are declared, not the order listed here.
  // build_destination reads context.options, so destination_ has to stay declared before options_,
  // which moves them away.
  I2cpSession(netdb::NetDbHandle netdb_handle, I2cpSessionContext<R> context)
      : socket_(std::move(context.socket)),
        session_id_(context.session_id),
        own_id_(context.destination_id),
        address_book_(std::move(context.address_book)),
        metrics_(std::move(context.metrics)),
        destination_(std::in_place, build_destination(std::move(netdb_handle), context)),
        options_(std::move(context.options)) {}

  I2cpSession(I2cpSession&&) noexcept = default;

  // Ready means the session is over: the client's stream or the destination's events ended, the
  // tunnel pool shut down, or a DestroySession was answered. Only the last of these waits for
  // queued replies to be written first.
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (closing_) {
      // The Destroyed status is still queued at this point. Pending leaves the waker with the
      // socket; ready comes once all is written or the stream has ended.
      if (socket_.poll_flush(cx).is_pending()) return korvalen_base::task::Pending;
      return Output{};
    }
    bool more = false;
    // 1. The client's socket. When the budget is spent, what is queued for the client is still
    // written (the socket writes only once its read side waits).
    for (std::size_t handled = 0;; ++handled) {
      // With six messages ready, four are handled now and two wait for the next poll, after the
      // destination has had its turn.
      if (handled == kClientMessagesPerPoll) {
        more = true;
        (void)socket_.poll_flush(cx);
        break;
      }
      auto next = socket_.poll_next(cx);
      if (next.is_pending()) break;
      auto message = next.take();
      if (!message) return Output{};
      on_message(std::move(*message));
      // The destination is gone by now, so the steps below must not run. The call goes one level
      // deep, since closing_ sends it straight to the flush.
      if (closing_) return poll(cx);
    }
    // 2. The destination's events.
    for (std::size_t handled = 0;; ++handled) {
      if (handled == kEventsPerPoll) {
        more = true;
        break;
      }
      // Reached only with closing_ false, so destination_ is engaged.
      auto next = destination_->poll_next(cx);
      if (next.is_pending()) break;
      auto event = next.take();
      if (!event) return Output{};
      if (!on_destination_event(std::move(*event))) return Output{};
    }
    // 3. Lookups by name.
    for (;;) {
      // Pending is the only way out of this loop, so the join set has to answer pending when it is
      // empty too.
      auto next = host_lookups_.poll_next(cx);
      if (next.is_pending()) break;
      auto result = next.take();
      if (result) on_host_lookup_result(std::move(*result));
    }
    // 4. Lookups whose time is up.
    if (deadline_timer_ && deadline_timer_->poll(cx).is_ready()) {
      // A timer that fired is spent. Clearing it lets arm_deadline_timer start a new tick if
      // lookups remain.
      deadline_timer_.reset();
      expire_lookups();
    }
    // Runs after the other steps because each of them may have added or removed the last waiting
    // lookup.
    arm_deadline_timer(cx);
    // A source whose budget ran out was not polled until pending, so it may hold no waker for what
    // is left; without this wake the rest could sit there until something else happened.
    if (more) cx.waker().wake();
    return korvalen_base::task::Pending;
  }

  void on_message(I2cpMessage message);

  // For tests: what waits for lease-set queries.
  std::size_t num_waiters() const noexcept { return waiters_.size(); }
  std::uint32_t next_message_id() const noexcept { return next_message_id_; }

 private:
  // The deadline belongs to the lookup, not the waiter: two lookups for one remote may have been
  // asked at different times with different timeouts, and each expires alone.
  struct Lookup {
    I2cpSessionId session_id;
    std::uint32_t request_id;
    typename R::Instant asked;
    korvalen_base::task::Duration timeout;
  };
  // What waits for the outcome of one remote's lease-set query.
  struct Waiter {
    std::deque<std::vector<std::uint8_t>> payloads;
    std::vector<Lookup> lookups;
  };

  // Takes the lease set, pool handle and profile storage out of the context and clears its private
  // keys, but only reads the options, which the constructor still needs.
  static Destination build_destination(netdb::NetDbHandle netdb_handle, I2cpSessionContext<R>& context) {
    KLOG_INFO(kSessionTarget, "start active i2cp session", KV("session_id", context.session_id),
              KV("num_inbound_tunnels", context.inbound_tunnels.size()),
              KV("num_outbound_tunnels", context.outbound_tunnels.size()));
    // A client's mapping may hold thousands of entries: the first 64 are logged, the rest counted.
    std::size_t logged = 0;
    for (const auto& [key, value] : context.options) {
      // The count goes up before the test, so entry 65 ends the loop: of 70 options, 64 are logged
      // and 6 reported as a number.
      if (++logged > kMaxLoggedOptions) break;
      KLOG_INFO(kSessionOptionTarget, "{}={}", KV("key", key.to_string()),
                KV("value", loggable_option_value(key.view(), value.view())));
    }
    if (context.options.size() > kMaxLoggedOptions) {
      KLOG_INFO(kSessionOptionTarget, "further options not logged",
                KV("num_options", context.options.size() - kMaxLoggedOptions));
    }
    const auto* publish = context.options.get("i2cp.dontPublishLeaseSet");
    // Not publishing is the default. A missing option gives true, and so does any value but
    // "false"; only that exact text gives false.
    const bool dont_publish = !(publish != nullptr && *publish == std::string_view("false"));
    std::vector<primitives::TunnelId> outbound(context.outbound_tunnels.begin(), context.outbound_tunnels.end());
    std::vector<primitives::Lease> inbound;
    inbound.reserve(context.inbound_tunnels.size());
    // The destination gets just the leases; the tunnel ids that key them are left behind.
    for (const auto& [id, lease] : context.inbound_tunnels) inbound.push_back(lease);
    // The parser passes CreateLeaseSet2 only with one key at least; the others are wiped here.
    auto key = crypto::StaticPrivateKey(context.private_keys.front().bytes());
    // The first key has to be taken before this line, as clearing the vector destroys it.
    context.private_keys.clear();
    auto destination =
        Destination::create(context.destination_id, std::move(key), context.lease_set, std::move(netdb_handle),
                            std::move(context.tunnel_pool_handle), std::move(outbound), std::move(inbound),
                            dont_publish, std::move(context.profile_storage));
    // The lease set is moved only here because the create call above still reads it.
    destination.publish_lease_set(std::move(context.lease_set));
    return destination;
  }

  I2cpLogLimiter* log() const { return socket_.log_limiter(); }
  void reply(std::vector<std::uint8_t> frame) { socket_.send_message(std::move(frame)); }

  // Answers under the session id the request carried, which need not be session_id_. No
  // destination means not found.
  void reply_host(I2cpSessionId session_id, std::uint32_t request_id,
                  std::optional<std::span<const std::uint8_t>> destination) {
    reply(I2cpMessageBuilder::host_reply(session_id.wire(), request_id, destination));
  }

  void on_host_lookup(I2cpMessage::HostLookup lookup);
  void on_send_message(I2cpMessage::SendMessageExpires message);
  void send_message(const primitives::DestinationId& remote, std::vector<std::uint8_t> payload);
  bool on_destination_event(destination::DestinationEvent event);
  void send_to_client(std::vector<std::vector<std::uint8_t>> payloads);
  void on_host_lookup_result(HostLookupResult result);
  void expire_lookups();
  void arm_deadline_timer(korvalen_base::task::Context& cx);

  // Static, with its arguments taken by value: the task runs on after the call returns and must
  // hold no reference into the session or the client's message.
  static korvalen_base::task::Async<HostLookupResult> resolve_host_name(primitives::Str host_name,
                                                                        HostResolver resolver,
                                                                        I2cpSessionId session_id,
                                                                        std::uint32_t request_id);

  I2cpSocket<R> socket_;
  std::uint16_t session_id_;
  primitives::DestinationId own_id_;
  std::optional<HostResolver> address_book_;
  korvalen_base::metrics::MetricsHandle metrics_;
  std::optional<Destination> destination_;
  primitives::Mapping options_;
  // Used for the next payload the socket accepts. It is unsigned, so it wraps to 0 after
  // 4,294,967,295.
  std::uint32_t next_message_id_ = 0;
  // An entry means a lease-set query is awaited, and it holds at least one payload or lookup:
  // entries are created with one, and expire_lookups erases those left with neither.
  std::map<primitives::DestinationId, Waiter> waiters_;
  typename R::template JoinSet<HostLookupResult> host_lookups_;
  // Engaged after a poll only while some lookup by hash waits; payloads alone need no timer.
  std::optional<typename R::Timer> deadline_timer_;
  bool closing_ = false;
};

// Replies are queued in the order the messages are handled, except that lookups may be answered
// later from poll's other steps. A message of a kind not listed here is ignored without a reply.
template <class R>
void I2cpSession<R>::on_message(I2cpMessage message) {
  if (auto* get_date = message.get<I2cpMessage::GetDate>()) {
    KLOG_TRACE(kSessionTarget, "get date, send set date", KV("version", get_date->version.to_string()),
               KV("options", loggable_options(get_date->options)));
    reply(I2cpMessageBuilder::set_date(to_millis(R::time_since_epoch()), primitives::Str::from_static(kRouterVersion)));
  } else if (message.get<I2cpMessage::GetBandwidthLimits>()) {
    KLOG_TRACE(kSessionTarget, "handle bandwidth limit request");
    reply(I2cpMessageBuilder::bandwidth_limits());
  } else if (auto* destroy = message.get<I2cpMessage::DestroySession>()) {
    KLOG_TRACE(kSessionTarget, "destroy session", KV("session_id", destroy->session_id.debug()));
    // The status is sent for whatever id the client named, but only this session's own id closes
    // the session.
    reply(I2cpMessageBuilder::session_status(destroy->session_id, SessionStatusKind::Destroyed));
    if (destroy->session_id == I2cpSessionId::session(session_id_)) {
      // The pool shuts down with the destination that holds its handle.
      destination_.reset();
      closing_ = true;
    }
  } else if (auto* create = message.get<I2cpMessage::CreateSession>()) {
    KORVALEN_I2CP_WARN(log(), kSessionTarget, "received `CreateSession` for an active session",
                       KV("destination", create->destination.id()), KV("date", create->date),
                       KV("num_options", create->options.size()));
    // A refusal leaves the running session as it was.
    reply(I2cpMessageBuilder::session_status(I2cpSessionId::session(session_id_), SessionStatusKind::Refused));
  } else if (auto* lease_set = message.get<I2cpMessage::CreateLeaseSet2>()) {
    KLOG_DEBUG(kSessionTarget, "store lease set", KV("session_id", lease_set->session_id.debug()),
               KV("num_private_keys", lease_set->private_keys.size()));
    // A lease set for another destination is logged and dropped with no reply; what was published
    // before stays in use.
    if (!lease_set_matches(*lease_set, own_id_)) {
      KORVALEN_I2CP_WARN(log(), kSessionTarget, "lease set does not match the session's destination",
                         KV("session_id", session_id_), KV("destination", lease_set->key));
      return;
    }
    destination_->publish_lease_set(std::move(lease_set->leaseset));
  } else if (auto* lookup = message.get<I2cpMessage::HostLookup>()) {
    on_host_lookup(std::move(*lookup));
  } else if (auto* send = message.get<I2cpMessage::SendMessageExpires>()) {
    on_send_message(std::move(*send));
  }
}

template <class R>
void I2cpSession<R>::on_host_lookup(I2cpMessage::HostLookup lookup) {
  KLOG_DEBUG(kSessionTarget, "lookup host", KV("session_id", lookup.session_id.debug()),
             KV("request_id", lookup.request_id), KV("timeout", lookup.timeout.count()),
             KV("kind", lookup.kind.debug()));
  if (auto* name = std::get_if<RequestKind::HostName>(&lookup.kind.value)) {
    if (!address_book_) {
      KORVALEN_I2CP_WARN(log(), kSessionTarget, "address book doesn't exist", KV("kind", lookup.kind.debug()));
      reply_host(lookup.session_id, lookup.request_id, std::nullopt);
      return;
    }
    if (host_lookups_.len() >= kMaxNameLookups) {
      KORVALEN_I2CP_WARN(log(), kSessionTarget, "too many host lookups", KV("session_id", session_id_));
      reply_host(lookup.session_id, lookup.request_id, std::nullopt);
      return;
    }
    // The resolver is copied into the task, so up to 64 lookups can run side by side. The reply
    // goes out when poll's third step sees the task finish.
    host_lookups_.push(resolve_host_name(std::move(name->host_name), *address_book_, lookup.session_id,
                                         lookup.request_id));
    return;
  }
  // std::get throws on any other alternative, so a new kind of request needs its own branch above
  // this line.
  const auto& hash = std::get<RequestKind::Hash>(lookup.kind.value).hash;
  const auto remote = primitives::DestinationId::from(hash);
  // A timeout of 0 ms becomes 1 s, 10 s stays as it is, and 90 s becomes 60 s.
  const auto timeout = std::clamp<std::chrono::milliseconds>(lookup.timeout, kMinLookupTimeout, kMaxLookupTimeout);
  const Lookup waiting{lookup.session_id, lookup.request_id, R::now(), timeout};
  // Looked up before querying, so a remote already being queried gets no second query; the new
  // lookup shares the outcome of the first.
  if (auto found = waiters_.find(remote); found != waiters_.end()) {
    if (found->second.lookups.size() >= kMaxLookupsPerRemote) {
      reply_host(lookup.session_id, lookup.request_id, std::nullopt);
      return;
    }
    found->second.lookups.push_back(waiting);
    return;
  }
  const auto status = destination_->query_lease_set(remote);
  if (status == destination::LeaseSetStatus::Found) {
    reply_host(lookup.session_id, lookup.request_id,
               destination_->lease_set(remote).header.destination.serialized_bytes());
    return;
  }
  // Checked only when a new entry would be needed. Should an outcome arrive for a remote turned
  // away here, on_destination_event finds no waiter and just logs it.
  if (waiters_.size() >= kMaxWaiters) {
    reply_host(lookup.session_id, lookup.request_id, std::nullopt);
    return;
  }
  KLOG_TRACE(kSessionTarget, "lease set lookup started for hash-based host lookup", KV("destination_id", remote));
  waiters_[remote].lookups.push_back(waiting);
}

template <class R>
void I2cpSession<R>::on_send_message(I2cpMessage::SendMessageExpires message) {
  const auto& remote = message.destination.id();
  // While a waiter exists, a new payload queues behind the older ones even if the lease set has
  // arrived in the meantime. Sending it directly would let it overtake them.
  if (auto found = waiters_.find(remote); found != waiters_.end()) {
    auto& payloads = found->second.payloads;
    if (payloads.size() >= kMaxPayloadsPerRemote) payloads.pop_front();
    payloads.push_back(std::move(message.payload));
    return;
  }
  const auto status = destination_->query_lease_set(remote);
  if (status == destination::LeaseSetStatus::Found) {
    KLOG_TRACE(kSessionTarget, "send message with expiration", KV("session_id", message.session_id.debug()),
               KV("destination_id", remote), KV("protocol", protocol::debug(message.protocol)));
    send_message(remote, std::move(message.payload));
    return;
  }
  if (waiters_.size() >= kMaxWaiters) {
    KORVALEN_I2CP_WARN(log(), kSessionTarget, "too many lease set queries, payload dropped",
                       KV("session_id", session_id_));
    return;
  }
  KLOG_DEBUG(kSessionTarget, "cannot send message, lease set doesn't exist", KV("destination_id", remote));
  waiters_[remote].payloads.push_back(std::move(message.payload));
}

template <class R>
void I2cpSession<R>::send_message(const primitives::DestinationId& remote, std::vector<std::uint8_t> payload) {
  // A failure costs this one payload: it is logged, the client is not told, and the session goes
  // on.
  auto sent = destination_->send_message(destination::MessageTarget::destination(remote), std::move(payload));
  if (!sent.ok()) {
    KORVALEN_I2CP_LOG(log(), korvalen_base::log::Level::Error, kSessionTarget, "failed to encrypt message",
                      KV("session_id", session_id_), KV("error", sent.error().debug()));
  }
}

// False when the session ends.
template <class R>
bool I2cpSession<R>::on_destination_event(destination::DestinationEvent event) {
  using Event = destination::DestinationEvent;
  if (auto* messages = std::get_if<Event::Messages>(&event.value)) {
    send_to_client(std::move(messages->messages));
  } else if (auto* found = std::get_if<Event::LeaseSetFound>(&event.value)) {
    auto waiter = waiters_.find(found->destination_id);
    // An ordinary case: expire_lookups erases a waiter whose lookups all ran out while the query
    // goes on, and its outcome then lands here.
    if (waiter == waiters_.end()) {
      KORVALEN_I2CP_WARN(log(), kSessionTarget, "lease set query completed for a connection that doesn't exist",
                         KV("destination_id", found->destination_id));
      return true;
    }
    auto served = std::move(waiter->second);
    // The entry must go along with the outcome. Left in place, later payloads for this remote
    // would join a queue that no further outcome is sure to serve.
    waiters_.erase(waiter);
    // Sent in order of arrival, oldest first, before any lookup is answered.
    for (auto& payload : served.payloads) send_message(found->destination_id, std::move(payload));
    if (!served.lookups.empty()) {
      // Serialized once and reused for all lookups that waited on this remote.
      const auto bytes = destination_->lease_set(found->destination_id).header.destination.serialized();
      for (const auto& lookup : served.lookups) reply_host(lookup.session_id, lookup.request_id, *bytes);
    }
  } else if (auto* missing = std::get_if<Event::LeaseSetNotFound>(&event.value)) {
    auto waiter = waiters_.find(missing->destination_id);
    if (waiter == waiters_.end()) {
      KORVALEN_I2CP_WARN(log(), kSessionTarget, "unknown lease set lookup failed",
                         KV("destination_id", missing->destination_id), KV("error", error::debug(missing->error)));
      return true;
    }
    auto served = std::move(waiter->second);
    waiters_.erase(waiter);
    // The payloads are dropped when served goes out of scope, with one warning however many there
    // were. Lookups, unlike payloads, get an answer below.
    if (!served.payloads.empty()) {
      KORVALEN_I2CP_WARN(log(), kSessionTarget, "lease set query failed", KV("destination_id", missing->destination_id),
                         KV("error", error::debug(missing->error)));
    }
    if (!served.lookups.empty()) {
      KLOG_TRACE(kSessionTarget, "lease set lookup failed for host-based lookup",
                 KV("destination_id", missing->destination_id), KV("error", error::debug(missing->error)));
    }
    for (const auto& lookup : served.lookups) reply_host(lookup.session_id, lookup.request_id, std::nullopt);
  } else if (std::holds_alternative<Event::TunnelPoolShutDown>(event.value)) {
    KLOG_INFO(kSessionTarget, "tunnel pool shut down, shutting down session", KV("session_id", session_id_));
    return false;
  } else if (auto* create = std::get_if<Event::CreateLeaseSet>(&event.value)) {
    // With no leases there is nothing for the client to put in a lease set, so no request is sent.
    // Otherwise the client answers with CreateLeaseSet2, which on_message checks and publishes.
    if (!create->leases.empty()) {
      reply(I2cpMessageBuilder::request_variable_lease_set(session_id_, create->leases));
    }
  } else if (auto* terminated = std::get_if<Event::SessionTerminated>(&event.value)) {
    KLOG_INFO(kSessionTarget, "session terminated with remote", KV("session_id", session_id_),
              KV("destination_id", terminated->destination_id));
  }
  return true;
}

template <class R>
void I2cpSession<R>::send_to_client(std::vector<std::vector<std::uint8_t>> payloads) {
  for (auto& payload : payloads) {
    KLOG_TRACE(kSessionTarget, "send messages to i2cp client", KV("session_id", session_id_));
    // A payload the client has no room for is dropped and takes no id.
    auto frame = socket_.frame_buffer();
    I2cpMessageBuilder::message_payload_into(frame, session_id_, next_message_id_, payload);
    // With next_message_id_ at 7 and three payloads of which the second finds no room, the first
    // goes out as 7 and the third as 8. The loop goes on after a drop because a smaller payload
    // may still fit under the byte limit.
    if (socket_.send_payload(std::move(frame))) {
      ++next_message_id_;
    } else {
      metrics_.counter(metrics::kDroppedPayloadCount).increment(1);
    }
  }
}

template <class R>
void I2cpSession<R>::on_host_lookup_result(HostLookupResult result) {
  if (result.destination) {
    reply_host(result.session_id, result.request_id, std::span<const std::uint8_t>(*result.destination));
    return;
  }
  KLOG_DEBUG(kSessionTarget, "host lookup failed", KV("session_id", result.session_id.debug()),
             KV("request_id", result.request_id));
  reply_host(result.session_id, result.request_id, std::nullopt);
}

template <class R>
void I2cpSession<R>::expire_lookups() {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    auto& lookups = it->second.lookups;
    for (auto lookup = lookups.begin(); lookup != lookups.end();) {
      // Measured from when the request was handled, and a lookup exactly at its timeout counts as
      // expired.
      if (lookup->asked.elapsed() >= lookup->timeout) {
        reply_host(lookup->session_id, lookup->request_id, std::nullopt);
        // erase returns the element after the removed one, so the iterator must not be advanced
        // again on this path.
        lookup = lookups.erase(lookup);
      } else {
        ++lookup;
      }
    }
    // A waiter left with nothing is kept only while payloads wait on the query.
    if (lookups.empty() && it->second.payloads.empty()) {
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

template <class R>
void I2cpSession<R>::arm_deadline_timer(korvalen_base::task::Context& cx) {
  const bool any_lookup = std::any_of(waiters_.begin(), waiters_.end(),
                                      [](const auto& entry) { return !entry.second.lookups.empty(); });
  // Payloads have no deadline here; they wait for the outcome of the query, so a waiter with
  // payloads alone does not keep the timer running.
  if (!any_lookup) {
    deadline_timer_.reset();
    return;
  }
  // A running timer is left alone. Renewing it on each poll would let a busy session push the tick
  // back without end, and no lookup would expire.
  if (!deadline_timer_) {
    deadline_timer_.emplace(R::timer(kDeadlineTick));
    // The first poll is what registers the waker with the new timer. If it is ready already, no
    // later wake would come from it, so the task wakes itself and handles the expiry on the next
    // poll.
    if (deadline_timer_->poll(cx).is_ready()) cx.waker().wake();
  }
}

template <class R>
korvalen_base::task::Async<typename I2cpSession<R>::HostLookupResult> I2cpSession<R>::resolve_host_name(
    primitives::Str host_name, HostResolver resolver, I2cpSessionId session_id, std::uint32_t request_id) {
  // Starts out as not found. An unknown name, text that is not base64 and bytes that do not parse
  // all leave it that way, so each lookup ends in exactly one reply.
  HostLookupResult result{session_id, request_id, std::nullopt};
  auto answer = resolver(host_name.view());
  if (answer) {
    // Only a whole destination is an answer.
    auto bytes = crypto::base64_decode(*answer);
    if (bytes) {
      auto parsed = primitives::Destination::parse(*bytes);
      // Bytes left over after the destination, even one, make the answer not found. The client
      // gets the decoded bytes as they are, not a new serialization.
      if (parsed && parsed->rest.empty()) result.destination = std::move(*bytes);
    }
  }
  co_return result;
}

}  // namespace korvalen_core::i2cp
