/*
 * Drives lookups as small state machines kept in one map, active_, under the key being looked up.
 * A command or a floodfill's reply leads to a first lookup; once it is sent, the query is stored
 * and a step timer is armed for its key. When the timer fires, poll() takes the query out of the
 * map, and the step method for lease-set or router-info queries asks another floodfill and puts it
 * back, or tells the subscribers why it ended. Pool events maintain the tunnel lists those lookups
 * use; service events maintain the connected routers, their addresses and the routing tables.
 */
#pragma once
// NetDb: the network-database task. It owns the floodfill routing table (and, on a floodfill,
// the table of the other routers), the running queries, the routers it reaches directly and its
// timers, and serves, in this order on every poll, each drained before the next: its transport
// service, the tunnel manager's channel of database messages, the exploratory pool's events, its
// command channel, the query step timers, maintenance and exploration. It ends when any of the
// four inputs ends or the exploratory pool shuts down.
//
// Its own lookups go through the exploratory tunnels; while there are none, router-info lookups
// and explorations go directly to the floodfill (lease-set lookups never do: that would tie a
// destination to this router).
//
// Stores, lookups and search replies come from strangers: a store's key must be the hash of what
// it carries, entries from another network, from the far future or older than what is held are
// refused, the floodfill stores are capped with a share per sender (a full store makes room
// rather than refuse), and a search reply counts only for a running query and only from a
// floodfill that query asked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "korvalen-core/crypto/base32.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/netdb/answers.hpp"
#include "korvalen-core/netdb/deliveries.hpp"
#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/netdb/lookup.hpp"
#include "korvalen-core/netdb/metrics.hpp"
#include "korvalen-core/netdb/query.hpp"
#include "korvalen-core/netdb/routing_table.hpp"
#include "korvalen-core/netdb/selection.hpp"
#include "korvalen-core/netdb/stores.hpp"
#include "korvalen-core/router_context/router_context.hpp"
#include "korvalen-core/transport/transport_service.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::netdb {

using NetDbMessageReceiver = korvalen_base::task::Receiver<i2np::Message>;

inline constexpr std::string_view kNetDbTarget = "korvalen::netdb";
// The first maintenance run is due 5 seconds after create(); each later one is due 30 seconds
// after the previous run has finished, because poll() makes the next timer only then.
inline constexpr korvalen_base::task::Duration kFirstMaintenance = std::chrono::seconds(5);
inline constexpr korvalen_base::task::Duration kMaintenanceInterval = std::chrono::seconds(30);
inline constexpr std::size_t kExplorationThreshold = 2500;

// The next exploration interval for a table of `num_routers` stored router infos and a fresh
// random value.
inline korvalen_base::task::Duration exploration_interval(std::size_t num_routers, std::uint64_t random) {
  if (num_routers < kExplorationThreshold) return std::chrono::seconds(170 + random % 170);
  return std::chrono::seconds((55 + random % 55) / 2);
}

inline std::string key_text(std::span<const std::uint8_t> key) { return crypto::base32_encode(key); }

// R supplies the clock, timers, random numbers, gzip and the set of query timers, so the task
// reaches the outside world through it and through the handles passed to create().
template <class R>
class NetDb {
 public:
  using Output = korvalen_base::task::Unit;
  using Context = korvalen_base::task::Context;
  using RouterId = primitives::RouterId;

  // Builds the task and the handle that sends it commands. The router infos in storage are split
  // by their floodfill capability to seed the routing tables, and the exploration interval is
  // drawn from the stored count. All reads through `storage` come before router_ctx is moved into
  // the task, since the reference was obtained from that context.
  static std::pair<NetDb, NetDbHandle> create(router_context::RouterContext<R> router_ctx, bool floodfill,
                                              transport::TransportService service,
                                              tunnel::pool::TunnelPoolHandle exploratory_pool_handle,
                                              NetDbMessageReceiver netdb_msg_rx) {
    auto& storage = router_ctx.profile_storage();
    auto floodfills = storage.get_routers(profile::Bucket::Any, [](const RouterId&, const primitives::RouterInfo& info,
                                                                   const profile::Profile&) {
      return info.capabilities.is_floodfill();
    });
    // Stays empty on a router that is not a floodfill; later code tests this optional, not the
    // flag, before adding a connected router to it.
    std::optional<RoutingTable> router_dht;
    if (floodfill) {
      auto others = storage.get_routers(profile::Bucket::Any, [](const RouterId&, const primitives::RouterInfo& info,
                                                                 const profile::Profile&) {
        return !info.capabilities.is_floodfill();
      });
      router_dht.emplace(build_routing_tables<R>(router_ctx.router_id(), std::move(others), storage, false).first);
    }
    // Both the counter and the log line need the size of the list, so they come before it is moved
    // into build_routing_tables below.
    router_ctx.metrics_handle().counter(metrics::kFloodfillCount).increment(floodfills.size());
    KLOG_INFO(kNetDbTarget, "starting netdb", KV("num_floodfills", floodfills.size()), KV("floodfill", floodfill));
    auto [handle, handle_rx] = NetDbHandle::channel();
    std::optional<typename R::Timer> exploration_timer;
    // A floodfill gets no exploration timer, and without one poll() returns before it reaches
    // explore().
    if (!floodfill) exploration_timer.emplace(R::timer(exploration_interval(storage.num_routers(), R::random_u64())));
    auto floodfill_dht = build_routing_tables<R>(router_ctx.router_id(), std::move(floodfills), storage, true).first;
    auto maintenance_timer = R::timer(kFirstMaintenance);
    NetDb netdb(std::move(router_ctx), floodfill, std::move(service), std::move(exploratory_pool_handle),
                std::move(netdb_msg_rx), std::move(handle_rx), std::move(floodfill_dht), std::move(router_dht),
                std::move(maintenance_timer), std::move(exploration_timer));
    return {std::move(netdb), std::move(handle)};
  }

  // Declaring the moves removes the copies: the task owns receivers, timers and subscribers that
  // must have a single owner.
  NetDb(NetDb&&) noexcept = default;
  NetDb& operator=(NetDb&&) noexcept = default;

  // Runs until no input has anything left. Each loop leaves on pending, and an input that yields
  // an empty value has ended, which completes the whole task. Handlers run to completion inside
  // this call, so they can change active_ and the tunnel lists without locking against each other.
  korvalen_base::task::Poll<Output> poll(Context& cx) {
    for (;;) {
      auto event = service_.poll_next(cx);
      if (event.is_pending()) break;
      auto next = event.take();
      if (!next) return Output{};
      on_service_event(std::move(*next));
    }
    for (;;) {
      auto message = netdb_msg_rx_.poll_recv(cx);
      if (message.is_pending()) break;
      auto next = message.take();
      if (!next) return Output{};
      // Messages on this channel come without the router that handed them over, hence the empty
      // sender. A failure concerns this one message: it is logged and the loop goes on.
      if (auto handled = on_message(std::move(*next), std::nullopt); !handled.ok()) {
        KLOG_DEBUG(kNetDbTarget, "failed to handle message", KV("error", handled.error().to_string()));
      }
    }
    for (;;) {
      auto event = exploratory_pool_handle_.poll_next(cx);
      if (event.is_pending()) break;
      auto next = event.take();
      // The pool can end in two ways, by closing its event stream or by an explicit shutdown
      // event; both end this task, because lookups depend on its tunnels.
      if (!next || std::holds_alternative<tunnel::pool::TunnelPoolEvent::TunnelPoolShutDown>(next->value)) {
        return Output{};
      }
      on_pool_event(std::move(*next));
    }
    for (;;) {
      auto command = handle_rx_.poll_recv(cx);
      if (command.is_pending()) break;
      auto next = command.take();
      if (!next) return Output{};
      on_command(std::move(*next));
    }
    for (;;) {
      auto fired = query_timers_.poll_next(cx);
      if (fired.is_pending()) break;
      auto key = fired.take();
      if (!key) return Output{};
      // A timer carries only the key and can outlive its query. When the query has been answered
      // in the meantime its key is gone from the map, and the timer has nothing left to do.
      auto it = active_.find(*key);
      if (it == active_.end()) continue;
      // The query is moved out and its entry erased before the step runs, so the map never holds a
      // moved-from query. A step that goes on must insert the query again and arm a new timer; a
      // step that just returns ends it.
      auto kind = std::move(it->second);
      active_.erase(it);
      on_query_timeout(*key, std::move(kind));
    }
    if (maintenance_timer_.poll(cx).is_ready()) {
      maintain();
      // The replacement timer is polled once at once. That first poll ties it to this context;
      // without it nothing would wake the task when the 30 seconds are over, unless another input
      // happened to do so.
      maintenance_timer_ = R::timer(kMaintenanceInterval);
      (void)maintenance_timer_.poll(cx);
    }
    // Everything after this line belongs to exploration, so new periodic work that a floodfill
    // must also do has to go above it.
    if (!exploration_timer_) return korvalen_base::task::Pending;
    if (exploration_timer_->poll(cx).is_pending()) return korvalen_base::task::Pending;
    explore();
    // The interval is drawn again after every run, from the number of routers stored by then, so
    // it follows the growth of the storage. As with maintenance, the new timer needs its first
    // poll here.
    exploration_timer_.emplace(
        R::timer(exploration_interval(router_ctx_.profile_storage().num_routers(), R::random_u64())));
    (void)exploration_timer_->poll(cx);
    return korvalen_base::task::Pending;
  }

  // What tests and the floodfill service read of the task's state.
  const RoutingTable& floodfill_dht() const noexcept { return floodfill_dht_; }
  // Holds a table on a floodfill and is empty on other routers.
  const std::optional<RoutingTable>& router_dht() const noexcept { return router_dht_; }
  // Counts queries of all kinds together, which is also how the limit on active queries is
  // checked.
  std::size_t num_active() const noexcept { return active_.size(); }
  const RouterDeliveries& routers() const noexcept { return routers_; }
  const LookupTunnels& tunnel_selector() const noexcept { return tunnel_selector_; }
  bool has_exploration_timer() const noexcept { return exploration_timer_.has_value(); }
  const BoundedStore<StoredRouterInfo>& router_infos() const noexcept { return router_infos_; }
  const BoundedStore<StoredLeaseSet>& lease_sets() const noexcept { return lease_sets_; }

  // Shown every database lookup a floodfill takes, with the router that handed it over (none when
  // it came out of a tunnel ending here). Set by tests only; a running router leaves it empty.
  using LookupObserver = std::function<void(const RouterId& floodfill, const std::optional<RouterId>& sender,
                                            const i2np::database::DatabaseLookup& lookup)>;
  // A static member of a template: all NetDb objects with the same R share this one observer, so a
  // test running several routers sees the lookups of each, told apart by the first argument.
  static inline LookupObserver lookup_observer_for_tests;

  // Every message addressed to the database enters here: stores, lookups (as a floodfill) and
  // search replies go to their handlers; a failure is the message's alone.
  Result<void, Error> on_message(i2np::Message message, std::optional<RouterId> sender);

  // Sends one serialized message to each router, dialing those not connected.
  void send_message(const std::vector<RouterId>& routers, const std::vector<std::uint8_t>& message,
                    std::optional<korvalen_base::task::Duration> expires = std::nullopt) {
    // The callback lets the deliveries ask whether storage knows a router. It captures the storage
    // by reference, which is enough for the length of this call.
    auto& storage = router_ctx_.profile_storage();
    routers_.send_message(service_, routers, message, expires,
                          [&storage](const RouterId& id) { return storage.contains_router(id); });
  }

  // Sends a standard-header message into a reply tunnel through its gateway. When the gateway
  // is this router (the asker's inbound tunnel starts here) there is no session to send it over:
  // it leaves through one of our outbound tunnels, whose endpoint hands it back to us as that
  // tunnel's gateway.
  void send_to_reply_tunnel(const RouterId& gateway, primitives::TunnelId tunnel_id, std::vector<std::uint8_t> inner,
                            korvalen_base::task::Duration expiration,
                            std::optional<korvalen_base::task::Duration> expires = std::nullopt) {
    // The two paths treat the times differently. Towards another gateway, `expiration` is written
    // into the wrapper and `expires` goes with the delivery; through our own outbound tunnel the
    // inner message travels as it is and neither is used.
    if (gateway != router_ctx_.router_id()) {
      send_message({gateway}, wrap_tunnel_gateway(tunnel_id, inner, message_id(), expiration), expires);
      return;
    }
    // The caller gets no result on either path; a failure here is visible in the log alone.
    auto sent = send_through_outbound_tunnel(gateway, tunnel_id, std::move(inner));
    if (!sent.ok()) {
      KLOG_DEBUG(kNetDbTarget, "failed to send reply into a tunnel of our own gateway",
                 KV("tunnel_id", tunnel_id.value()), KV("error", error::debug(sent.error())));
    }
  }

  // Hands a standard-header message to the exploratory pool for tunnel delivery at the
  // outbound endpoint, through our outbound tunnels in turn.
  Result<void, error::ChannelError> send_through_outbound_tunnel(const RouterId& gateway, primitives::TunnelId tunnel_id,
                                                                 std::vector<std::uint8_t> message) {
    auto addressed =
        tunnel::pool::TunnelSender::create(exploratory_pool_handle_, std::move(message)).tunnel_delivery(gateway, tunnel_id);
    // Answers take turns with a position of their own, so sending many of them does not shift
    // which tunnel the next lookup takes. With three tunnels, four answers in a row use the first,
    // second, third and first again, if none is added or removed meanwhile.
    if (auto outbound = tunnel_selector_.next_answer_outbound()) {
      return std::move(addressed).with_outbound_tunnel(*outbound).try_send();
    }
    // With no outbound tunnel in our list, the choice is left to the pool, and its error, if there
    // is one, goes back to the caller.
    return std::move(addressed).try_send();
  }

  // Router-info lookups for routers named by a floodfill, asked of that floodfill. A key that
  // already has a query is left to it, so a remote reply never replaces a caller's query.
  void lookup_unknown_routers(const std::vector<RouterId>& routers, const RouterId& floodfill) {
    // Each router is handled on its own: one that is skipped or whose lookup fails does not stop
    // the rest. The limit is tested inside the loop because every successful turn adds an entry.
    // With room for two more queries and five unknown routers, two lookups go out and three are
    // skipped.
    for (auto& router_id : routers) {
      const auto key = key_bytes_of(router_id);
      if (active_.contains(key)) continue;
      if (active_.size() >= kMaxActiveQueries) {
        KLOG_DEBUG(kNetDbTarget, "too many active queries, router lookup skipped", KV("router_id", router_id));
        continue;
      }
      auto sent = send_router_info_lookup_to(key, floodfill);
      // Nothing has been stored at this point, so a failed send leaves no entry behind and the
      // same router can be asked about again when it is next named.
      if (!sent.ok()) {
        if (auto* failed = std::get_if<error::QueryError>(&sent.error())) {
          KLOG_DEBUG(kNetDbTarget, "failed to database lookup message for router info", KV("error", error::debug(*failed)));
        } else {
          KLOG_DEBUG(kNetDbTarget, "failed to send database lookup message for router info",
                     KV("error", error::debug(std::get<error::ChannelError>(sent.error()))));
        }
        continue;
      }
      // This kind has no subscribers and remembers just the floodfill asked. If no answer comes,
      // its timer removes the entry and logs it, with no second attempt and no penalty.
      active_.insert_or_assign(key, QueryKind<R>{typename QueryKind<R>::Router{floodfill}});
      arm_query_timer(key);
    }
  }

 private:
  using LeaseSetQuery = Query<R, LeaseSetResult>;
  using RouterInfoQuery = Query<R, RouterInfoResult>;
  using SendError = std::variant<error::QueryError, error::ChannelError>;

  // The parameters are moved into the members, so tunnel_selector_ must take the noise context
  // from the member router_ctx_ and not from the emptied parameter. Members are initialised in the
  // order of their declaration, which is why router_ctx_ has to stay declared above
  // tunnel_selector_.
  NetDb(router_context::RouterContext<R> router_ctx, bool floodfill, transport::TransportService service,
        tunnel::pool::TunnelPoolHandle exploratory_pool_handle, NetDbMessageReceiver netdb_msg_rx,
        NetDbCommandReceiver handle_rx, RoutingTable floodfill_dht, std::optional<RoutingTable> router_dht,
        typename R::Timer maintenance_timer, std::optional<typename R::Timer> exploration_timer)
      : floodfill_(floodfill),
        router_ctx_(std::move(router_ctx)),
        service_(std::move(service)),
        exploratory_pool_handle_(std::move(exploratory_pool_handle)),
        netdb_msg_rx_(std::move(netdb_msg_rx)),
        handle_rx_(std::move(handle_rx)),
        floodfill_dht_(std::move(floodfill_dht)),
        router_dht_(std::move(router_dht)),
        tunnel_selector_(router_ctx_.noise()),
        maintenance_timer_(std::move(maintenance_timer)),
        exploration_timer_(std::move(exploration_timer)) {}

  // Reads the capability from storage at the moment of the call. A router whose info is not stored
  // counts as no floodfill.
  bool is_floodfill_router(const RouterId& router_id) const {
    auto reader = router_ctx_.profile_storage().reader();
    const auto* info = reader.router(router_id);
    return info && info->capabilities.is_floodfill();
  }

  // The key a lease-set lookup is sealed to. It is empty when the router info is not stored, which
  // can happen for a router that is in the routing table; callers then try another floodfill. The
  // key is copied out while the reader is still alive.
  std::optional<crypto::StaticPublicKey> static_key_of(const RouterId& router_id) const {
    auto reader = router_ctx_.profile_storage().reader();
    const auto* info = reader.router(router_id);
    if (!info) return std::nullopt;
    return info->identity.static_key();
  }

  // -- transport service --------------------------------------------------------------------

  void on_service_event(transport::SubsystemEvent event) {
    using E = transport::SubsystemEvent;
    // A new session first carries the messages that were waiting for it, then the router enters
    // the table for its kind and is marked connected. A router that is not a floodfill is added to
    // a table just when this router keeps one, that is, when it is a floodfill itself.
    if (auto* established = std::get_if<E::ConnectionEstablished>(&event.value)) {
      const auto& router_id = established->router_id;
      const bool floodfill = is_floodfill_router(router_id);
      if (auto pending = routers_.take_pending(router_id); pending && !pending->empty()) {
        KLOG_TRACE(kNetDbTarget, "router with pending messages connected", KV("floodfill", router_id),
                   KV("num_pending", pending->size()));
        routers_.send_pending(service_, std::move(*pending), R::time_since_epoch(), router_id);
      }
      if (floodfill) {
        floodfill_dht_.add_router(router_id);
        router_ctx_.metrics_handle().gauge(metrics::kConnectedFloodfillCount).increment(1);
      } else if (router_dht_) {
        router_dht_->add_router(router_id);
      }
      routers_.set_connected(router_id);
      if (established->address) {
        router_addresses_.insert_or_assign(router_id, address_key(*established->address));
      } else {
        // A session without an address must also clear what an earlier session left; otherwise the
        // router's stores would be charged to an address it no longer uses.
        router_addresses_.erase(router_id);
      }
    } else if (auto* closed = std::get_if<E::ConnectionClosed>(&event.value)) {
      (void)routers_.remove(closed->router_id);
      // The routing tables are left alone here: a router that disconnects can still be chosen for
      // a lookup, since lookups travel through tunnels or dial again.
      router_addresses_.erase(closed->router_id);
      if (is_floodfill_router(closed->router_id)) {
        router_ctx_.metrics_handle().gauge(metrics::kConnectedFloodfillCount).decrement(1);
      }
    } else if (auto* failure = std::get_if<E::ConnectionFailure>(&event.value)) {
      // remove() gives the number of messages that were waiting for this router. They are dropped
      // with it, and a failed dial with nothing waiting is not worth a log line.
      if (const auto dropped = routers_.remove(failure->router_id); dropped > 0) {
        KLOG_TRACE(kNetDbTarget, "failed to establish connection", KV("router_id", failure->router_id),
                   KV("num_pending_messages", dropped));
      }
    } else if (auto* batch = std::get_if<E::I2np>(&event.value)) {
      // Messages that arrive over a session carry the router they came from, which on_message
      // needs to attribute stores and replies. One bad message is logged and the rest of the batch
      // is still handled.
      for (auto& [router_id, message] : batch->messages) {
        if (auto handled = on_message(std::move(message), router_id); !handled.ok()) {
          KLOG_DEBUG(kNetDbTarget, "failed to handle message", KV("router_id", router_id),
                     KV("error", handled.error().to_string()));
        }
      }
    }
  }

  // -- stores ---------------------------------------------------------------------------------

  using Store = i2np::database::DatabaseStore;
  Result<void, Error> on_database_store(const i2np::Message& message, const std::optional<RouterId>& sender);
  void on_unsolicited_router_info(Store& store, std::span<const std::uint8_t> raw, const Charge& charge);
  void on_unsolicited_lease_set(Store& store, std::span<const std::uint8_t> raw, const Charge& charge);
  void on_lease_set_query_reply(const KeyBytes& key, LeaseSetQuery query, primitives::LeaseSet2 lease_set);
  void on_router_info_query_reply(RouterInfoQuery query, primitives::RouterInfo info, std::span<const std::uint8_t> raw,
                                  const std::optional<RouterId>& sender);
  void on_router_query_reply(primitives::RouterInfo info, std::span<const std::uint8_t> raw,
                             const std::optional<RouterId>& sender);
  // The refusals every road of a router info shares; true when it may be used.
  bool router_info_acceptable(const primitives::RouterInfo& info, std::string_view net_id_text);
  bool older_than_stored_router(const primitives::RouterInfo& info) const;
  void acknowledge(const i2np::database::ReplyType& reply);
  bool flood(const KeyBytes& key, bool router_info, std::span<const std::uint8_t> raw, Duration expires);
  // Message ids are 32 bits wide, so the upper half of the random value is cut off.
  std::uint32_t message_id() { return static_cast<std::uint32_t>(R::random_u64()); }
  // Counts a message refused for the reason this counter names.
  void refused(std::string_view counter) { router_ctx_.metrics_handle().counter(counter).increment(1); }

  // -- lookups answered as a floodfill -----------------------------------------------------------

  using LookupReply = i2np::database::LookupReplyType;
  void on_database_lookup(i2np::database::DatabaseLookup lookup);
  void on_stored_entry_lookup(const KeyBytes& key, const LookupReply& reply, const RouterSet& ignore, bool router_info);
  void on_exploration_lookup(const KeyBytes& key, const LookupReply& reply, const RouterSet& ignore);
  void send_lookup_answer(i2np::MessageType type, std::span<const std::uint8_t> payload, const LookupReply& reply);

  // -- search replies ---------------------------------------------------------------------------

  Result<void, Error> on_search_reply(const i2np::Message& message, const std::optional<RouterId>& sender);
  bool asked(const QueryKind<R>& kind, const RouterId& router) const;
  template <class T>
  void take_named_routers(Query<R, T>& query, const std::vector<RouterId>& named, std::vector<RouterId>& unknown);

  // -- exploratory pool -----------------------------------------------------------------------

  void on_pool_event(tunnel::pool::TunnelPoolEvent event) {
    using E = tunnel::pool::TunnelPoolEvent;
    // Being ready means having at least one tunnel in each direction, as a lookup needs one to
    // leave by and one for its answer. Each branch adds its own tunnel and then checks the other
    // list, so whichever direction comes second wakes the waiting callers.
    if (auto* outbound = std::get_if<E::OutboundTunnelBuilt>(&event.value)) {
      tunnel_selector_.outbound.items().push_back(outbound->tunnel_id);
      if (!tunnel_selector_.inbound.items().empty()) answer_ready_subscribers();
    } else if (auto* inbound = std::get_if<E::InboundTunnelBuilt>(&event.value)) {
      tunnel_selector_.inbound.items().push_back(std::move(inbound->lease));
      if (!tunnel_selector_.outbound.items().empty()) answer_ready_subscribers();
    } else if (auto* outbound_expired = std::get_if<E::OutboundTunnelExpired>(&event.value)) {
      // Removing an entry does not touch the round-robin position, which is reduced modulo the
      // current size on use. At position 5 with three tunnels the index is 2; with one tunnel gone
      // it is 5 % 2 = 1, still within the list.
      std::erase(tunnel_selector_.outbound.items(), outbound_expired->tunnel_id);
    } else if (auto* inbound_expired = std::get_if<E::InboundTunnelExpired>(&event.value)) {
      // The list holds whole leases while the event names just the tunnel, so the match is on the
      // tunnel id.
      std::erase_if(tunnel_selector_.inbound.items(),
                    [&](const primitives::Lease& lease) { return lease.tunnel_id == inbound_expired->tunnel_id; });
    } else if (auto* message = std::get_if<E::Message>(&event.value)) {
      (void)on_message(std::move(message->message), std::nullopt);
    }
  }

  // Swaps the list for an empty one before sending, so each waiter is answered once and later
  // tunnel builds find nobody left to tell. The send result is ignored because a waiter may have
  // given up.
  void answer_ready_subscribers() {
    for (auto& subscriber : std::exchange(ready_subscribers_, {})) (void)subscriber.send(korvalen_base::task::Unit{});
  }

  // -- commands -------------------------------------------------------------------------------

  void on_command(NetDbAction action) {
    // The command is chosen at compile time by its type, and each handler takes it over by move
    // together with its reply sender. A new command type without a branch of its own would compile
    // and end in the invariant failure below.
    std::visit(
        [this](auto& command) {
          using T = std::decay_t<decltype(command)>;
          if constexpr (std::is_same_v<T, NetDbAction::QueryLeaseSet>) {
            on_query_lease_set(std::move(command));
          } else if constexpr (std::is_same_v<T, NetDbAction::QueryRouterInfo>) {
            on_query_router_info(std::move(command));
          } else if constexpr (std::is_same_v<T, NetDbAction::GetClosestFloodfills>) {
            on_get_closest_floodfills(std::move(command));
          } else if constexpr (std::is_same_v<T, NetDbAction::PublishRouterInfo>) {
            on_publish_router_info(std::move(command));
          } else if constexpr (std::is_same_v<T, NetDbAction::WaitUntilReady>) {
            // Ready right now is answered at once. Otherwise the sender is kept until
            // on_pool_event sees both directions filled; tunnels that expire later do not take
            // back an answer already given.
            if (!tunnel_selector_.outbound.items().empty() && !tunnel_selector_.inbound.items().empty()) {
              (void)command.tx.send(korvalen_base::task::Unit{});
            } else {
              ready_subscribers_.push_back(std::move(command.tx));
            }
          } else {
            error::invariant_failed("dummy netdb command never to be sent");
          }
        },
        action.value);
  }

  // Starts a lease-set query or joins one that is running. The sender is answered immediately when
  // the query cannot be started, and otherwise waits in the query's subscribers until a reply or a
  // step ends it.
  void on_query_lease_set(NetDbAction::QueryLeaseSet command) {
    // The key arrives with a length of its own choosing, and the copy below writes into a 32-byte
    // array, so any other length has to be turned away first.
    if (command.key.size() != 32) {
      (void)command.tx.send(err(error::QueryError::Malformed));
      return;
    }
    KeyBytes key;
    std::copy(command.key.begin(), command.key.end(), key.begin());
    if (auto it = active_.find(key); it != active_.end()) {
      // Joining needs a query of the same kind, since the subscribers of another kind expect a
      // different result type. This comes before the limit below, so a caller can still join a
      // running query when the map is full.
      if (auto* running = std::get_if<typename QueryKind<R>::LeaseSet>(&it->second.value)) {
        KLOG_DEBUG(kNetDbTarget, "lease set query already in progress, adding subscriber", KV("key", key_text(key)));
        running->query.subscribers.push_back(std::move(command.tx));
      } else {
        KLOG_WARN(kNetDbTarget, "unable to handle lease set query, different kind of query alreayd in progress",
                  KV("kind", it->second.debug()), KV("key", key_text(key)));
      }
      return;
    }
    if (active_.size() >= kMaxActiveQueries) {
      KLOG_DEBUG(kNetDbTarget, "too many active queries", KV("key", key_text(key)));
      (void)command.tx.send(err(error::QueryError::RetryFailure));
      return;
    }
    // Each turn either leaves the loop or puts one more floodfill into `ignore`, which the next
    // choice excludes, so the loop ends after at most one turn per floodfill in the table.
    RouterSet ignore;
    std::optional<RouterId> floodfill;
    std::optional<crypto::StaticPublicKey> floodfill_key;
    for (;;) {
      auto next = closest_floodfills_excluding<R>(floodfill_dht_, key, 1, ignore);
      if (next.empty()) {
        KLOG_WARN(kNetDbTarget, "cannot query lease set, no floodfills");
        (void)command.tx.send(err(error::QueryError::NoFloodfills));
        return;
      }
      floodfill_key = static_key_of(next.front());
      if (floodfill_key) {
        floodfill = std::move(next.front());
        break;
      }
      KLOG_DEBUG(kNetDbTarget, "cannot send lease set query, floodfill router info doesn't exist",
                 KV("key", key_text(key)), KV("floodfill", next.front()));
      ignore.insert(std::move(next.front()));
    }
    KLOG_DEBUG(kNetDbTarget, "query lease set", KV("key", key_text(key)), KV("floodfill", *floodfill));
    auto built = send_lease_set_query<R>(tunnel_selector_, key, *floodfill_key);
    // An error here is passed on as it is: no tunnel in one of the directions, or a floodfill key
    // the message cannot be sealed to. There is no direct fallback as for router infos.
    if (!built.ok()) {
      (void)command.tx.send(err(built.error()));
      return;
    }
    if (!hand_to_pool(std::move(built).value(), *floodfill).ok()) {
      (void)command.tx.send(err(error::QueryError::RetryFailure));
      return;
    }
    // The query is stored after the lookup has been handed over, so the failures above leave
    // nothing to clean up. The floodfill goes in twice: as already asked, so that it is not chosen
    // again, and as selected, so that its silence is charged to it.
    LeaseSetQuery query{{}, R::now(), key, {}, {*floodfill}, {}, *floodfill};
    query.subscribers.push_back(std::move(command.tx));
    active_.insert_or_assign(key, QueryKind<R>{typename QueryKind<R>::LeaseSet{std::move(query)}});
    arm_query_timer(key);
  }

  // Same course as the lease-set query with two differences: no static key is needed, because this
  // lookup is not sealed, and a lack of tunnels is not an error, because the lookup can go
  // directly to the floodfill.
  void on_query_router_info(NetDbAction::QueryRouterInfo command) {
    const auto key = key_bytes_of(command.router_id);
    if (auto it = active_.find(key); it != active_.end()) {
      if (auto* running = std::get_if<typename QueryKind<R>::RouterInfo>(&it->second.value)) {
        KLOG_DEBUG(kNetDbTarget, "router info query already in progress, adding subscriber", KV("key", key_text(key)));
        running->query.subscribers.push_back(std::move(command.tx));
      } else {
        KLOG_WARN(kNetDbTarget, "unable to handle router info query, different kind of query already in progress",
                  KV("kind", it->second.debug()), KV("key", key_text(key)));
      }
      return;
    }
    if (active_.size() >= kMaxActiveQueries) {
      KLOG_DEBUG(kNetDbTarget, "too many active queries", KV("key", key_text(key)));
      (void)command.tx.send(err(error::QueryError::RetryFailure));
      return;
    }
    auto closest = closest_floodfills<R>(floodfill_dht_, key, 1);
    if (closest.empty()) {
      (void)command.tx.send(err(error::QueryError::NoFloodfills));
      return;
    }
    const auto floodfill = closest.front();
    KLOG_DEBUG(kNetDbTarget, "query router info", KV("router_id", command.router_id), KV("floodfill", floodfill));
    auto sent = send_router_info_lookup_to(key, floodfill);
    if (!sent.ok()) {
      // The sender can carry query errors alone. One of those is passed on unchanged, while a
      // channel error is reported as RetryFailure.
      if (auto* failed = std::get_if<error::QueryError>(&sent.error())) {
        (void)command.tx.send(err(*failed));
      } else {
        (void)command.tx.send(err(error::QueryError::RetryFailure));
      }
      return;
    }
    RouterInfoQuery query{{}, R::now(), key, {}, {floodfill}, {}, floodfill};
    query.subscribers.push_back(std::move(command.tx));
    active_.insert_or_assign(key, QueryKind<R>{typename QueryKind<R>::RouterInfo{std::move(query)}});
    arm_query_timer(key);
  }

  // Asks the table for up to ten floodfills and gives back those whose router info is stored, so
  // the answer can be shorter than ten or empty even when the table is not.
  void on_get_closest_floodfills(NetDbAction::GetClosestFloodfills command) {
    auto closest = closest_floodfills<R>(floodfill_dht_, command.key, 10);
    Floodfills out;
    {
      // The inner scope ends the reader before the answer is sent, so storage is not held longer
      // than the copying of the keys takes.
      auto reader = router_ctx_.profile_storage().reader();
      for (auto& id : closest) {
        if (const auto* info = reader.router(id)) out.emplace_back(std::move(id), info->identity.static_key());
      }
    }
    if (out.empty()) KLOG_WARN(kNetDbTarget, "no floodfills available", KV("key", key_text(command.key)));
    (void)command.tx.send(std::move(out));
  }

  // Sends the local router info to up to three floodfills near its key. Nothing is stored in
  // active_ and no timer is armed, so this method does not retry; with no floodfill known it logs
  // and gives up.
  void on_publish_router_info(NetDbAction::PublishRouterInfo command) {
    const auto key = key_bytes_of(command.router_id);
    auto floodfills = closest_floodfills<R>(floodfill_dht_, key, 3);
    if (floodfills.empty()) {
      KLOG_WARN(kNetDbTarget, "cannot send router info, no floodfills", KV("router_id", command.router_id));
      return;
    }
    auto compressed = R::gzip_compress(command.router_info);
    if (!compressed) error::invariant_failed("to succeed");
    // A zero token would ask for no reply.
    std::uint32_t reply_token = 0;
    while (reply_token == 0) reply_token = static_cast<std::uint32_t>(R::random_u64());
    // One message is built for all the chosen floodfills, so they share its message id and reply
    // token. Its expiration is an absolute time, 8 seconds from now.
    const auto message = publication_store(key, std::move(*compressed), reply_token, router_ctx_.router_id(),
                                           static_cast<std::uint32_t>(R::random_u64()),
                                           R::time_since_epoch() + kLookupExpiration);
    KLOG_INFO(kNetDbTarget, "publish router info", KV("router_id", command.router_id),
              KV("floodfills", router_list(floodfills)), KV("reply_token", reply_token));
    send_message(floodfills, message);
  }

  // Log text such as "[a, b]", or "[]" for an empty list.
  static std::string router_list(const std::vector<RouterId>& routers) {
    std::string out = "[";
    for (std::size_t i = 0; i < routers.size(); ++i) {
      if (i > 0) out += ", ";
      out += routers[i].to_string();
    }
    return out + "]";
  }

  // -- lookups --------------------------------------------------------------------------------

  Result<void, error::ChannelError> hand_to_pool(BuiltLookup built, const RouterId& floodfill) {
    // The outbound tunnel is named explicitly so that the lookup leaves through the one chosen
    // together with its reply lease; otherwise the pool would choose. Delivery is addressed to the
    // floodfill itself, and try_send reports a failure at once instead of waiting.
    return tunnel::pool::TunnelSender::create(exploratory_pool_handle_, std::move(built.message))
        .router_delivery(floodfill)
        .with_outbound_tunnel(built.outbound)
        .try_send();
  }

  // Through the exploratory tunnels, or, while there are none, directly to the floodfill.
  Result<void, SendError> send_router_info_lookup_to(const KeyBytes& key, const RouterId& floodfill) {
    // Success means that the lookup was handed on, not that it will arrive.
    auto built = send_router_info_lookup<R>(tunnel_selector_, key);
    if (!built.ok()) {
      // Having no tunnel is the one error that leads to the direct path; any other query error
      // goes back to the caller.
      if (built.error() != error::QueryError::NoTunnel) return err(SendError(built.error()));
      const auto now = R::time_since_epoch();
      auto direct = wrap_direct_router_info_lookup(key, router_ctx_.router_id(), now,
                                                   static_cast<std::uint32_t>(R::random_u64()));
      // The same limit, 8 seconds from now, is given to the delivery, so a lookup that waits for a
      // dial is bound to the lifetime it was built with. send_message gives no result, hence the
      // plain success below.
      send_message({floodfill}, direct, now + kLookupExpiration);
      return Ok{};
    }
    if (auto handed = hand_to_pool(std::move(built).value(), floodfill); !handed.ok()) {
      return err(SendError(handed.error()));
    }
    return Ok{};
  }

  // -- queries --------------------------------------------------------------------------------

  void arm_query_timer(const KeyBytes& key) { query_timers_.push(query_timer<R>(key)); }

  // Charges the floodfill asked last for not answering: five points off its score in the routing
  // table and a note in its profile. Does nothing when no floodfill is selected, as after a
  // router-info step whose send failed.
  template <class T>
  void penalise_selected(Query<R, T>& query) {
    if (!query.selected) return;
    auto silent = std::move(*query.selected);
    // Moving the value out leaves the optional engaged, so it is reset by hand; otherwise the next
    // step would charge a moved-from id.
    query.selected.reset();
    floodfill_dht_.adjust_score(silent, -5);
    router_ctx_.profile_storage().lookup_no_response(silent);
  }

  // The next floodfill to ask: the closest candidate named by a reply, else the closest
  // floodfill not yet asked.
  template <class T>
  std::optional<RouterId> next_floodfill(Query<R, T>& query) {
    // Routers named by replies are held in `pending` while their router infos are unknown. They
    // are looked at again on every step, as lookups made in the meantime may have brought those
    // infos in.
    move_known_routers(query.pending, router_ctx_.profile_storage(), query.candidates);
    if (auto candidate = closest_in_set<R>(query.key, query.candidates)) {
      // Taken out of the candidates so that the next step does not pick it again, whether or not
      // the lookup to it can be sent.
      query.candidates.erase(*candidate);
      return candidate;
    }
    // Falls back to our own table, leaving out every floodfill this query has recorded as asked or
    // unusable. Empty means the query has nobody left to turn to.
    auto next = closest_floodfills_excluding<R>(floodfill_dht_, query.key, 1, query.queried);
    if (next.empty()) return std::nullopt;
    return std::move(next.front());
  }

  // Called by poll() with the entry already out of the map. The two kinds with subscribers go on
  // to their next step; for the others the log line is the end, as nobody waits for their result.
  void on_query_timeout(const KeyBytes& key, QueryKind<R> kind) {
    if (auto* lease_set = std::get_if<typename QueryKind<R>::LeaseSet>(&kind.value)) {
      lease_set_step(key, std::move(lease_set->query));
    } else if (auto* router_info = std::get_if<typename QueryKind<R>::RouterInfo>(&kind.value)) {
      router_info_step(key, std::move(router_info->query));
    } else {
      KLOG_DEBUG(kNetDbTarget, "query timed out", KV("kind", kind.debug()));
    }
  }

  // One further attempt at a lease set. It ends in one of two ways: the subscribers are told an
  // error and the query is gone, or the lookup is sent and the query is back in the map with a new
  // timer.
  void lease_set_step(const KeyBytes& key, LeaseSetQuery query) {
    penalise_selected(query);
    // Just a starting value. The loop is left by break after a real floodfill has replaced it, and
    // the other ways out return from the method.
    RouterId floodfill = router_ctx_.router_id();
    std::optional<crypto::StaticPublicKey> floodfill_key;
    for (;;) {
      // The limit is counted from the start of the whole query, not of this step, and is checked
      // again for each floodfill passed over.
      if (query.started.elapsed() >= kQueryTimeLimit) {
        KLOG_DEBUG(kNetDbTarget, "lease set query timed out", KV("key", key_text(key)), KV("error", "Timeout"));
        notify_lease_set_subscribers<R>(std::move(query), err(error::QueryError::Timeout));
        return;
      }
      auto next = next_floodfill(query);
      if (!next) {
        KLOG_DEBUG(kNetDbTarget, "lease set query timed out", KV("key", key_text(key)), KV("error", "NoFloodfills"));
        notify_lease_set_subscribers<R>(std::move(query), err(error::QueryError::NoFloodfills));
        return;
      }
      floodfill_key = static_key_of(*next);
      if (floodfill_key) {
        floodfill = std::move(*next);
        break;
      }
      KLOG_DEBUG(kNetDbTarget, "cannot send lease set query, floodfill router info doesn't exist",
                 KV("key", key_text(key)), KV("floodfill", *next));
      // Recording a floodfill whose key is missing keeps next_floodfill from offering it again, so
      // the loop moves on each turn.
      query.queried.insert(std::move(*next));
    }
    KLOG_DEBUG(kNetDbTarget, "send lease set query", KV("key", key_text(key)), KV("floodfill", floodfill));
    auto built = send_lease_set_query<R>(tunnel_selector_, key, *floodfill_key);
    // Unlike a router-info step, this one gives up when the message cannot be built or handed
    // over: the subscribers get the error now and no further floodfill is tried.
    if (!built.ok()) {
      notify_lease_set_subscribers<R>(std::move(query), err(built.error()));
      return;
    }
    if (!hand_to_pool(std::move(built).value(), floodfill).ok()) {
      notify_lease_set_subscribers<R>(std::move(query), err(error::QueryError::RetryFailure));
      return;
    }
    // Copied into the asked set first, then moved into `selected`; the other way round would
    // insert a moved-from id.
    query.queried.insert(floodfill);
    query.selected = std::move(floodfill);
    // poll() has erased the entry, so without this insert a reply would find no query and the
    // subscribers would be lost with it.
    active_.insert_or_assign(key, QueryKind<R>{typename QueryKind<R>::LeaseSet{std::move(query)}});
    arm_query_timer(key);
  }

  // One further attempt at a router info. Only the time limit or a lack of floodfills ends the
  // query here; a failed send does not.
  void router_info_step(const KeyBytes& key, RouterInfoQuery query) {
    penalise_selected(query);
    if (query.started.elapsed() >= kQueryTimeLimit) {
      KLOG_DEBUG(kNetDbTarget, "router info query timed out", KV("key", key_text(key)), KV("error", "Timeout"));
      notify_router_info_subscribers<R>(std::move(query), err(error::QueryError::Timeout));
      return;
    }
    auto floodfill = next_floodfill(query);
    if (!floodfill) {
      KLOG_DEBUG(kNetDbTarget, "router info query timed out", KV("key", key_text(key)), KV("error", "NoFloodfills"));
      notify_router_info_subscribers<R>(std::move(query), err(error::QueryError::NoFloodfills));
      return;
    }
    KLOG_DEBUG(kNetDbTarget, "send router info query", KV("key", key_text(key)), KV("floodfill", *floodfill));
    auto sent = send_router_info_lookup_to(key, *floodfill);
    // The floodfill is recorded just when the lookup went out. After a failure `selected` stays
    // empty, so the next step charges nobody, and a floodfill taken from the routing table can be
    // chosen again.
    if (sent.ok()) {
      query.queried.insert(*floodfill);
      query.selected = std::move(*floodfill);
    } else if (auto* failed = std::get_if<error::QueryError>(&sent.error())) {
      KLOG_DEBUG(kNetDbTarget, "failed to create database lookup message for router info",
                 KV("error", error::debug(*failed)));
    } else {
      KLOG_DEBUG(kNetDbTarget, "failed to send database lookup message for router info",
                 KV("error", error::debug(std::get<error::ChannelError>(sent.error()))));
    }
    // Reached after a failed send as well: the query waits for its timer and then tries again,
    // until the time limit stops it.
    active_.insert_or_assign(key, QueryKind<R>{typename QueryKind<R>::RouterInfo{std::move(query)}});
    arm_query_timer(key);
  }

  // -- timers ---------------------------------------------------------------------------------

  void maintain();
  void prune_lease_sets();
  void prune_router_infos();
  void explore();

  bool floodfill_;
  // Must stay above tunnel_selector_, whose initialiser reads this member.
  router_context::RouterContext<R> router_ctx_;
  transport::TransportService service_;
  tunnel::pool::TunnelPoolHandle exploratory_pool_handle_;
  NetDbMessageReceiver netdb_msg_rx_;
  NetDbCommandReceiver handle_rx_;
  RoutingTable floodfill_dht_;
  std::optional<RoutingTable> router_dht_;
  LookupTunnels tunnel_selector_;
  // Callers of WaitUntilReady that came before there was a tunnel in each direction; emptied as
  // soon as there is one.
  std::vector<korvalen_base::task::OneshotSender<korvalen_base::task::Unit>> ready_subscribers_;
  // One query per key, whatever its kind: a second request for the same key joins it or is turned
  // away. Commands and router lookups check kMaxActiveQueries before adding an entry, while a step
  // puts back a query that was counted before.
  std::map<KeyBytes, QueryKind<R>> active_;
  // Each armed timer yields its key when it fires. The set is separate from active_, so a key
  // taken from it has to be looked up there before use.
  typename R::template JoinSet<KeyBytes> query_timers_;
  RouterDeliveries routers_;
  typename R::Timer maintenance_timer_;
  // Empty on a floodfill, which does not explore.
  std::optional<typename R::Timer> exploration_timer_;
  BoundedStore<StoredRouterInfo> router_infos_;
  BoundedStore<StoredLeaseSet> lease_sets_;
  // The remote address of each connected router's session (as many as there are connections):
  // stores are charged to it as well as to the router.
  std::map<RouterId, AddressKey> router_addresses_;
  // The limits of what a message makes us log, in the parsers below as much as here: every
  // message comes from a stranger, who can repeat it at will.
  korvalen_base::log::LineLimits remote_lines_;
  typename R::Instant started_ = R::now();
};

}  // namespace korvalen_core::netdb

// The member definitions, by duty.
#include "korvalen-core/netdb/netdb_stores.hpp"
#include "korvalen-core/netdb/netdb_lookups.hpp"
#include "korvalen-core/netdb/netdb_dispatch.hpp"
#include "korvalen-core/netdb/netdb_exploration.hpp"
