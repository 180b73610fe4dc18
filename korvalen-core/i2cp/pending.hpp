/*
 * Drives one client connection as a polled state machine. Unless it is closing, `poll` first
 * drains the socket, whose messages can start a pool, be answered at once or finish the session,
 * and then steps the state from Inactive through BuildingPool to Tunnels. Tunnels gathers built
 * tunnels until both counts equal the pool's configuration, sends the lease set request and then
 * waits for the client. The socket, options, tunnels and pool handle finally move into an
 * `I2cpSessionContext`, which leaves this object spent; an empty output means the connection ends
 * without an active session.
 */
#pragma once
// `PendingI2cpSession<R>`: one admitted client from its first message until its first lease set.
// It answers the housekeeping requests, turns CreateSession into a client tunnel pool, waits for
// the pool's first tunnels, asks the client for a lease set and, when a CreateLeaseSet2 for the
// session's own destination arrives, completes with everything the active session is built from.
//
// Refusals the client can act on are answered: a pool request the tunnel manager cannot take gets
// Refused, settings no pool can serve get Invalid; a lease set of another destination, or whose
// first private key does not belong to its X25519 key, gets Invalid and the connection ends.
// DestroySession for the session's own id shuts the pool down, answers Destroyed and ends it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/metrics/metrics_handle.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/i2cp/host_resolver.hpp"
#include "korvalen-core/i2cp/message/builder.hpp"
#include "korvalen-core/i2cp/options.hpp"
#include "korvalen-core/i2cp/socket.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/mapping.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/pool/event.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-core/tunnel/tunnel_manager.hpp"

namespace korvalen_core::i2cp {

inline constexpr const char* kPendingTarget = "korvalen::i2cp::pending-session";

// The options as a log field may show them, secrets redacted.
inline std::string loggable_options(const primitives::Mapping& options) {
  std::string out = "{";
  // The flag keeps the separator off the first entry: two options read as {a=1, b=2}, and an empty
  // mapping gives {}.
  bool first = true;
  for (const auto& [key, value] : options) {
    if (!first) out += ", ";
    first = false;
    out += key.to_string() + "=" + loggable_option_value(key.view(), value.view());
  }
  return out + "}";
}

// The cast rounds toward zero, so 1999 microseconds become 1 millisecond.
inline std::uint64_t to_millis(korvalen_base::task::Duration since_epoch) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// Whether a CreateLeaseSet2 belongs to the session: the lease set of the CreateSession's
// destination, whose first private key is that of one of its X25519 keys.
inline bool lease_set_matches(const I2cpMessage::CreateLeaseSet2& message, const primitives::DestinationId& own) {
  // The emptiness test must stay ahead of `front()` below, which is undefined on an empty vector.
  if (!(message.key == own) || message.private_keys.empty()) return false;
  const auto derived = message.private_keys.front().public_key();
  // The matching key may stand anywhere in the client's list, so the whole list is searched; an
  // empty list matches nothing.
  for (const auto& key : message.public_keys) {
    if (key == derived) return true;
  }
  return false;
}

// What the active session takes over from the pending one. It is filled by position in
// `on_message`, so a field added or moved here must be added or moved there too.
template <class R>
struct I2cpSessionContext {
  std::uint16_t session_id;
  I2cpSocket<R> socket;
  primitives::Mapping options;
  tunnel::pool::TunnelPoolHandle tunnel_pool_handle;
  // The tunnels whose leases went into the lease set request. The pool is not polled after that,
  // so later builds and expiries are still to be read from `tunnel_pool_handle`.
  std::map<primitives::TunnelId, primitives::Lease> inbound_tunnels;
  std::set<primitives::TunnelId> outbound_tunnels;
  // Taken from the CreateLeaseSet2, where it has already been found equal to the destination of
  // the CreateSession.
  primitives::DestinationId destination_id;
  // Holds at least one key, since `lease_set_matches` refuses an empty list.
  std::vector<crypto::StaticPrivateKey> private_keys;
  // The lease set as the message carried it, moved over unchanged.
  std::vector<std::uint8_t> lease_set;
  profile::ProfileStorage<R> profile_storage;
  std::optional<HostResolver> address_book;
  korvalen_base::metrics::MetricsHandle metrics;
};

// A future with three outcomes: pending, an empty output when the connection is over, or the
// context of a session ready to become active. It must not be polled again after a ready result;
// once a context is out, the socket has been moved from and the state is Poisoned.
template <class R>
class PendingI2cpSession {
 public:
  using Output = std::optional<I2cpSessionContext<R>>;

  PendingI2cpSession(std::uint16_t session_id, I2cpSocket<R> socket, profile::ProfileStorage<R> profile_storage,
                     tunnel::TunnelManagerHandle tunnel_manager_handle, std::optional<HostResolver> address_book,
                     korvalen_base::metrics::MetricsHandle metrics = {})
      : session_id_(session_id),
        socket_(std::move(socket)),
        profile_storage_(std::move(profile_storage)),
        tunnel_manager_handle_(std::move(tunnel_manager_handle)),
        address_book_(std::move(address_book)),
        metrics_(std::move(metrics)) {}

  // Declaring only the move constructor leaves the class without copying or assignment, so a
  // session can be handed on but not duplicated or overwritten.
  PendingI2cpSession(PendingI2cpSession&&) noexcept = default;

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    // Checked before anything else, so that a wake-up during the last write resumes the flush and
    // does not read or step the state.
    if (closing_) {
      if (socket_->poll_flush(cx).is_pending()) return korvalen_base::task::Pending;
      return Output{};
    }
    // 1. Client messages.
    for (;;) {
      // Reads until the socket is pending. Stopping after one message could leave others waiting
      // with no wake-up to bring the task back.
      auto next = socket_->poll_next(cx);
      if (next.is_pending()) break;
      auto message = next.take();
      // The end of the client's stream ends the session in whatever state it is, and no status is
      // sent.
      if (!message) return Output{};
      if (auto context = on_message(std::move(*message))) return context;
      // Polls again at once to start the flush. `closing_` is set by now, so the call goes just
      // one level deep.
      if (closing_) return poll(cx);
    }
    // 2. State machine.
    for (;;) {
      // The state is moved out so that a branch can move its parts into the next one, with
      // Poisoned standing in meanwhile. A branch that returns Pending or loops must first put a
      // state back, or the next round would end the session.
      auto state = std::exchange(state_, State(Poisoned{}));
      if (auto* inactive = std::get_if<Inactive>(&state)) {
        state_ = std::move(*inactive);
        return korvalen_base::task::Pending;
      }
      if (auto* building = std::get_if<BuildingPool>(&state)) {
        auto handle = building->pool_future.poll(cx);
        if (handle.is_pending()) {
          state_ = std::move(state);
          return korvalen_base::task::Pending;
        }
        auto pool = handle.take();
        if (!pool) return Output{};  // the tunnel manager has ended
        KLOG_TRACE(kPendingTarget, "tunnel pool for the session has been built", KV("session_id", session_id_));
        // The new state starts with no tunnels and no request sent; options and destination are
        // carried along for the final context.
        state_ = Tunnels{false, std::move(building->options), std::move(building->destination_id), {}, {},
                         std::move(*pool)};
        // Goes round again instead of returning, because the new pool has to be polled before its
        // events can wake this task.
        continue;
      }
      if (auto* tunnels = std::get_if<Tunnels>(&state)) {
        // From here on progress comes from the client's CreateLeaseSet2, which the message loop
        // above handles.
        if (tunnels->awaiting_lease_set) {
          // The pool's events wait in its channel for the active session.
          state_ = std::move(state);
          return korvalen_base::task::Pending;
        }
        auto event = tunnels->pool.poll_next(cx);
        if (event.is_pending()) {
          state_ = std::move(state);
          return korvalen_base::task::Pending;
        }
        auto taken = event.take();
        if (!taken) return Output{};
        // `tunnels` points into the local `state` while `state_` is Poisoned. The handler must
        // therefore change only its argument: anything it wrote to `state_` would be overwritten
        // by the next line.
        on_pool_event(*tunnels, std::move(*taken));
        state_ = std::move(state);
        continue;
      }
      // Reached only by a poll that follows a ready result which left Poisoned behind, such as a
      // returned context or an ended pool.
      KLOG_WARN(kPendingTarget, "pending i2cp session tunnel pool state is poisoned");
      return Output{};
    }
  }

 private:
  // No pool has been requested, or the requests so far were turned down. This is the only state in
  // which a CreateSession is taken up.
  struct Inactive {};
  struct BuildingPool {
    primitives::Mapping options;
    primitives::DestinationId destination_id;
    korvalen_base::task::OneshotReceiver<tunnel::pool::TunnelPoolHandle> pool_future;
  };
  // BuildingTunnels until the lease set is requested, then AwaitingLeaseSet.
  struct Tunnels {
    // Set by `check_ready` and not cleared again. While it is set the pool is not polled, so the
    // two tunnel collections keep the content they had when the request was sent.
    bool awaiting_lease_set;
    // The client's options with "inbound.nickname" filled in if it was absent.
    primitives::Mapping options;
    primitives::DestinationId destination_id;
    std::map<primitives::TunnelId, primitives::Lease> inbound_tunnels;
    std::set<primitives::TunnelId> outbound_tunnels;
    tunnel::pool::TunnelPoolHandle pool;
  };
  struct Poisoned {};
  using State = std::variant<Inactive, BuildingPool, Tunnels, Poisoned>;

  std::string state_debug() const {
    const auto id = std::to_string(session_id_);
    if (std::holds_alternative<Inactive>(state_)) return "PendingSessionState::Inactive { session_id: " + id + " }";
    if (std::holds_alternative<BuildingPool>(state_)) {
      return "PendingSessionState::BuildingPool { session_id: " + id + " }";
    }
    if (const auto* tunnels = std::get_if<Tunnels>(&state_)) {
      return std::string(tunnels->awaiting_lease_set ? "PendingSessionState::AwaitingLeaseSet"
                                                     : "PendingSessionState::BuildingTunnels") +
             " { session_id: " + id + " }";
    }
    return "PendingSessionState::Poisoned";
  }

  I2cpLogLimiter* log() const { return socket_->log_limiter(); }

  // Hands the frame to the socket without waiting for it to be written, which is why `close`
  // leaves a flush to `poll`.
  void reply(std::vector<std::uint8_t> frame) { socket_->send_message(std::move(frame)); }

  // Answers the client; a finished session's context when the lease set completes it.
  Output on_message(I2cpMessage message) {
    // Answered whatever the pool's state is, and without changing it, so a client may ask before
    // its CreateSession or while tunnels are being built.
    if (auto* get_date = message.get<I2cpMessage::GetDate>()) {
      KLOG_TRACE(kPendingTarget, "get date, send set date", KV("session_id", session_id_),
                 KV("version", get_date->version.to_string()), KV("options", loggable_options(get_date->options)));
      reply(I2cpMessageBuilder::set_date(to_millis(R::time_since_epoch()), primitives::Str::from_static(kRouterVersion)));
      return Output{};
    }
    if (message.get<I2cpMessage::GetBandwidthLimits>()) {
      KLOG_TRACE(kPendingTarget, "handle bandwidth limit request", KV("session_id", session_id_));
      reply(I2cpMessageBuilder::bandwidth_limits());
      return Output{};
    }
    if (auto* destroy = message.get<I2cpMessage::DestroySession>()) {
      KLOG_TRACE(kPendingTarget, "destroy session", KV("session_id", session_id_),
                 KV("destroyed_session_id", destroy->session_id.debug()));
      // The answer carries the id the client named, even when it is not this session's; only the
      // session's own id goes on to close the connection.
      reply(I2cpMessageBuilder::session_status(destroy->session_id, SessionStatusKind::Destroyed));
      if (destroy->session_id == I2cpSessionId::session(session_id_)) {
        if (auto* tunnels = std::get_if<Tunnels>(&state_)) tunnels->pool.shutdown();
        close();
      }
      return Output{};
    }
    if (auto* create = message.get<I2cpMessage::CreateSession>()) {
      // A connection has one pool at a time: a second CreateSession is dropped without an answer
      // while the first is being built or awaits its lease set.
      if (!std::holds_alternative<Inactive>(state_)) {
        KORVALEN_I2CP_WARN(log(), kPendingTarget, "`CreateSession` received but tunnel pool is already pending",
                           KV("state", state_debug()));
        return Output{};
      }
      create_session(std::move(*create));
      return Output{};
    }
    if (auto* lease_set = message.get<I2cpMessage::CreateLeaseSet2>()) {
      auto* tunnels = std::get_if<Tunnels>(&state_);
      // Until the request has gone out the set of tunnels is incomplete, so an early lease set is
      // dropped and the session carries on.
      if (tunnels == nullptr || !tunnels->awaiting_lease_set) {
        KORVALEN_I2CP_WARN(log(), kPendingTarget, "`CreateLeaseSet2` received but not awaiting lease set",
                           KV("state", state_debug()));
        return Output{};
      }
      if (!lease_set_matches(*lease_set, tunnels->destination_id)) {
        KORVALEN_I2CP_WARN(log(), kPendingTarget, "lease set does not match the session's destination",
                           KV("session_id", session_id_), KV("destination", lease_set->key));
        reply(I2cpMessageBuilder::session_status(I2cpSessionId::session(session_id_), SessionStatusKind::Invalid));
        close();
        return Output{};
      }
      // The exchange destroys the object that `tunnels` points to, so from here on only `taken`
      // may be used.
      auto taken = std::get<Tunnels>(std::exchange(state_, State(Poisoned{})));
      return I2cpSessionContext<R>{session_id_,
                                   std::move(*socket_),
                                   std::move(taken.options),
                                   std::move(taken.pool),
                                   std::move(taken.inbound_tunnels),
                                   std::move(taken.outbound_tunnels),
                                   std::move(lease_set->key),
                                   std::move(lease_set->private_keys),
                                   std::move(lease_set->leaseset),
                                   profile_storage_,
                                   address_book_,
                                   metrics_};
    }
    return Output{};  // anything else is dropped
  }

  // Names the pool, checks its settings and requests it. `state_` changes only in the last step,
  // so after an Invalid or Refused answer the session is still Inactive and the client can send
  // another CreateSession.
  void create_session(I2cpMessage::CreateSession create) {
    const auto& destination_id = create.destination.id();
    KLOG_INFO(kPendingTarget, "create session", KV("session_id", session_id_), KV("destination", destination_id),
              KV("date", create.date), KV("num_options", create.options.size()));
    // Only the options are moved out of `create`, so `destination_id`, a reference into it, stays
    // valid to the end of the function.
    auto options = std::move(create.options);
    // The name has to be in place before the configuration is read, which would otherwise call the
    // pool "unspecified". The outbound nickname comes first, then the destination's text: with
    // only outbound.nickname=web, the pool is named web. The value is copied, since `insert`
    // changes the mapping that `outbound` points into.
    if (options.get("inbound.nickname") == nullptr) {
      const auto* outbound = options.get("outbound.nickname");
      auto name = outbound ? *outbound : primitives::Str::from(destination_id.to_string());
      options.insert(primitives::Str::from_static("inbound.nickname"), std::move(name));
    }
    auto config = pool_config_from_i2cp_options(options);
    // Turns away a quantity of 0 or 17, or a length of 8. A value that is not a number does not
    // get this far as such: it has already become the default, 3 tunnels or 2 hops.
    if (!pool_config_in_bounds(config)) {
      KORVALEN_I2CP_WARN(log(), kPendingTarget, "tunnel settings out of bounds", KV("session_id", session_id_),
                         KV("config", config.debug()));
      reply(I2cpMessageBuilder::session_status(I2cpSessionId::session(session_id_), SessionStatusKind::Invalid));
      return;
    }
    auto pool_future = tunnel_manager_handle_.create_tunnel_pool(std::move(config));
    if (!pool_future.ok()) {
      KLOG_WARN(kPendingTarget, "failed to build tunnel pool", KV("session_id", session_id_),
                KV("error", error::debug(pool_future.error())));
      reply(I2cpMessageBuilder::session_status(I2cpSessionId::session(session_id_), SessionStatusKind::Refused));
      return;
    }
    KLOG_TRACE(kPendingTarget, "tunnel pool build started", KV("session_id", session_id_));
    // Created means that the tunnel manager took the request, not that a tunnel exists. The client
    // hears of the tunnels later, through the lease set request.
    reply(I2cpMessageBuilder::session_status(I2cpSessionId::session(session_id_), SessionStatusKind::Created));
    state_ = BuildingPool{std::move(options), destination_id, std::move(pool_future).value()};
  }

  // Keeps the two collections in step with the pool until the lease set is requested. An expiry
  // takes its tunnel out again: with 3 inbound and 2 of 3 outbound built, losing an inbound one
  // means that two more builds are needed, one on each side.
  void on_pool_event(Tunnels& tunnels, tunnel::pool::TunnelPoolEvent event) {
    using Event = tunnel::pool::TunnelPoolEvent;
    if (auto* inbound = std::get_if<Event::InboundTunnelBuilt>(&event.value)) {
      KLOG_TRACE(kPendingTarget, "inbound tunnel built for pending session", KV("session_id", session_id_),
                 KV("tunnel_id", inbound->tunnel_id.value()));
      // A repeated tunnel id replaces the earlier lease and does not count twice toward the
      // configured number.
      tunnels.inbound_tunnels.insert_or_assign(inbound->tunnel_id, inbound->lease);
      check_ready(tunnels);
    } else if (auto* outbound = std::get_if<Event::OutboundTunnelBuilt>(&event.value)) {
      KLOG_TRACE(kPendingTarget, "outbound tunnel built for pending session", KV("session_id", session_id_),
                 KV("tunnel_id", outbound->tunnel_id.value()));
      tunnels.outbound_tunnels.insert(outbound->tunnel_id);
      check_ready(tunnels);
    } else if (auto* expired = std::get_if<Event::InboundTunnelExpired>(&event.value)) {
      KLOG_WARN(kPendingTarget, "inbound tunnel expired for pending session", KV("session_id", session_id_),
                KV("tunnel_id", expired->tunnel_id.value()));
      tunnels.inbound_tunnels.erase(expired->tunnel_id);
    } else if (auto* gone = std::get_if<Event::OutboundTunnelExpired>(&event.value)) {
      KLOG_WARN(kPendingTarget, "outbound tunnel expired for pending session", KV("session_id", session_id_),
                KV("tunnel_id", gone->tunnel_id.value()));
      tunnels.outbound_tunnels.erase(gone->tunnel_id);
    } else {
      KLOG_WARN(kPendingTarget, "unexpected event", KV("session_id", session_id_), KV("event", event.debug()));
    }
  }

  void check_ready(Tunnels& tunnels) {
    const auto& config = tunnels.pool.config();
    // Both directions must be complete. With the default quantities of 3 and 3 and no expiry, the
    // sixth distinct tunnel triggers the request.
    if (tunnels.inbound_tunnels.size() != config.num_inbound || tunnels.outbound_tunnels.size() != config.num_outbound) {
      return;
    }
    KLOG_TRACE(kPendingTarget, "send leaseset request to client", KV("session_id", session_id_));
    std::vector<primitives::Lease> leases;
    leases.reserve(tunnels.inbound_tunnels.size());
    // The leases go out in the order of the map's keys, not in the order in which the tunnels were
    // built.
    for (const auto& [id, lease] : tunnels.inbound_tunnels) leases.push_back(lease);
    reply(I2cpMessageBuilder::request_variable_lease_set(session_id_, leases));
    // Has two effects: `poll` stops reading pool events, and `on_message` begins to accept a
    // CreateLeaseSet2. It also keeps the request from being sent twice.
    tunnels.awaiting_lease_set = true;
  }

  // Writes what is queued, then ends the connection; no further message is read.
  void close() { closing_ = true; }

  std::uint16_t session_id_;
  // Holds a value from construction on. Moving the socket into the context does not clear the
  // optional, so it cannot be used to tell whether the session is finished.
  std::optional<I2cpSocket<R>> socket_;
  profile::ProfileStorage<R> profile_storage_;
  tunnel::TunnelManagerHandle tunnel_manager_handle_;
  std::optional<HostResolver> address_book_;
  korvalen_base::metrics::MetricsHandle metrics_;
  State state_ = Inactive{};
  // Goes from false to true once, in `close`, and is not reset.
  bool closing_ = false;
};

}  // namespace korvalen_core::i2cp
