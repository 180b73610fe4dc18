#pragma once
// TransportManager: owns the transports and decides which connections stay open. It is no task
// of its own: the router future polls it inline and ends when it ends (a transport's stream
// ends, the query set ends, or every TransportService is gone).
//
// One poll visits, in this order: every transport (NTCP2 before SSU2) until each is not ready;
// finished router-info queries; dial commands; the publication timer; the dial deadlines; the
// event handle's tick.
//
// Every dial ends in an accepted connection or a failure reported within kDialDeadline of the
// connect command, both phases together: a query that cannot be queued is reported at once, a
// query that gets no answer fails as Timeout (query_task.hpp), and a connect the transport never
// answers is failed here and reported to the subsystems when the dial's time (counted from the
// start of its query, if it had one) runs out.

#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-core/router_context/router_context.hpp"
#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/transport/address_settings.hpp"
#include "korvalen-core/transport/metrics.hpp"
#include "korvalen-core/transport/query_task.hpp"
#include "korvalen-core/transport/router_hash.hpp"
#include "korvalen-core/transport/transport.hpp"
#include "korvalen-core/transport/transport_service.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/rate_limit.hpp"

namespace korvalen_core::transport {

inline constexpr korvalen_base::task::Duration kFirstPublication = std::chrono::seconds(10);
inline constexpr korvalen_base::task::Duration kRepublishInterval = std::chrono::seconds(900);

template <class R>
class TransportManagerBuilder;

template <class R>
class TransportManager {
 public:
  using Output = korvalen_base::task::Unit;

  TransportManager(TransportManager&&) noexcept = default;
  TransportManager& operator=(TransportManager&&) noexcept = default;

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx);

  void dial(const primitives::RouterId& router_id) { dial(router_id, std::nullopt); }
  // The address goes into the published addresses; it is signed and published next time.
  void add_external_address(const korvalen_base::net::IpAddr& address);
  // From the first graceful-shutdown request on, every publication carries the caps "GR".
  void shutdown() noexcept { shutting_down_ = true; }

  const primitives::RouterInfo& router_info() const noexcept { return router_info_; }
  std::size_t num_connected_routers() const noexcept { return connected_.size(); }
  bool is_pending_dial(const primitives::RouterId& id) const { return pending_dials_.contains(id); }
  bool is_pending_query(const primitives::RouterId& id) const { return pending_queries_.contains(id); }

 private:
  friend class TransportManagerBuilder<R>;
  static constexpr const char* kTarget = "korvalen::transport-manager";
  // Pending dials in the query phase carry no dial number and have no deadline here.
  static constexpr std::uint64_t kQueryPhase = 0;

  struct ConnectDeadline {
    primitives::RouterId router_id;
    std::uint64_t dial;
    typename R::Instant started;
  };

  TransportManager(router_context::RouterContext<R> context, primitives::RouterInfo router_info,
                   subsystem::SubsystemHandle subsystems, std::vector<std::unique_ptr<Transport>> transports,
                   std::vector<std::optional<primitives::TransportKind>> kinds, std::optional<Ntcp2AddressSettings> ntcp2, std::optional<Ssu2AddressSettings> ssu2,
                   CommandReceiver commands, netdb::NetDbHandle netdb, bool transit_tunnels_disabled)
      : context_(std::move(context)),
        event_handle_(context_.event_handle()),
        router_info_(std::move(router_info)),
        subsystems_(std::move(subsystems)),
        transports_(std::move(transports)),
        kinds_(std::move(kinds)),
        ntcp2_(std::move(ntcp2)),
        ssu2_(std::move(ssu2)),
        commands_(std::move(commands)),
        netdb_(std::move(netdb)),
        pending_dials_(make_router_map<std::uint64_t, R>()),
        pending_queries_(make_router_set<R>()),
        query_started_(make_router_map<typename R::Instant, R>()),
        connected_(make_router_map<Direction, R>()),
        extra_sessions_(make_router_map<std::uint32_t, R>()),
        publish_timer_(R::timer(kFirstPublication)),
        started_(R::now()),
        transit_tunnels_disabled_(transit_tunnels_disabled) {}

  // false: a transport's stream ended.
  bool poll_transports(korvalen_base::task::Context& cx);
  void on_established(Transport& transport, TransportEvent::ConnectionEstablished event);
  // Whether a connection in `direction` with `remote` is the one both routers keep.
  bool survives(Direction direction, const primitives::RouterId& remote) const;
  // Answers the connection that a simultaneous dial does not keep.
  void lose(Transport& transport, const primitives::RouterId& id, bool outbound);
  void on_closed(TransportEvent::ConnectionClosed event);
  void on_failure(TransportEvent::ConnectionFailure event);
  // false: the query set ended.
  bool poll_queries(korvalen_base::task::Context& cx);
  // false: the command channel closed.
  bool poll_commands(korvalen_base::task::Context& cx);
  // `started`: when the dial began, if before now (its router-info query began then).
  void dial(const primitives::RouterId& router_id, std::optional<typename R::Instant> started);
  // Deadlines stay ordered by start, so the front one is always the first to run out.
  void add_deadline(ConnectDeadline deadline);
  void publish(korvalen_base::task::Context& cx);
  void poll_dial_deadlines(korvalen_base::task::Context& cx);
  // The first transport (NTCP2 before SSU2) that can dial the router, or none.
  Transport* transport_for(const primitives::RouterInfo& router_info) const;
  void end_dial(const primitives::RouterId& router_id) { pending_dials_.erase(router_id); }
  void report_failure(primitives::RouterId router_id) {
    R::spawn(subsystems_.report_connection_failure(std::move(router_id)));
  }
  void count_dial_failure(const primitives::RouterId& router_id) {
    context_.metrics_handle().counter(metrics::kDialFailureCount).increment(1);
    context_.profile_storage().dial_failed(router_id);
  }

  router_context::RouterContext<R> context_;
  events::EventHandle<R> event_handle_;
  primitives::RouterInfo router_info_;
  subsystem::SubsystemHandle subsystems_;
  std::vector<std::unique_ptr<Transport>> transports_;
  // Per transport: the kind of address it dials, or none for one that takes any router info.
  std::vector<std::optional<primitives::TransportKind>> kinds_;
  std::optional<Ntcp2AddressSettings> ntcp2_;
  std::optional<Ssu2AddressSettings> ssu2_;
  std::optional<korvalen_base::net::IpAddr> external_address_;
  CommandReceiver commands_;
  netdb::NetDbHandle netdb_;
  RouterMap<std::uint64_t> pending_dials_;
  RouterSet pending_queries_;
  // When each pending query (the first phase of its dial) began.
  RouterMap<typename R::Instant> query_started_;
  // The direction of each connected router's session.
  RouterMap<Direction> connected_;
  // Sessions that a simultaneous dial replaced or drained and whose end is still due: they are
  // not the router's connection, so their end is not its end. At most one per router.
  RouterMap<std::uint32_t> extra_sessions_;
  typename R::template JoinSet<QueryOutcome> queries_;
  typename R::Timer publish_timer_;
  std::deque<ConnectDeadline> deadlines_;
  std::optional<typename R::Timer> deadline_timer_;
  std::uint64_t deadline_timer_dial_ = 0;
  std::uint64_t next_dial_ = 1;
  std::uint64_t poll_counter_ = 0;
  // Any peer that completes a handshake can end its session as banned, as often as it likes.
  typename R::Instant started_;
  korvalen_base::log::RateLimit banned_log_;
  bool shutting_down_ = false;
  bool transit_tunnels_disabled_ = false;
};

template <class R>
korvalen_base::task::Poll<korvalen_base::task::Unit> TransportManager<R>::poll(korvalen_base::task::Context& cx) {
  if (!poll_transports(cx)) return Output{};
  if (!poll_queries(cx)) return Output{};
  if (!poll_commands(cx)) return Output{};
  if (publish_timer_.poll(cx).is_ready()) publish(cx);
  poll_dial_deadlines(cx);
  if (event_handle_.poll_tick(cx).is_ready()) event_handle_.num_connected_routers(connected_.size());
  return korvalen_base::task::Pending;
}

template <class R>
bool TransportManager<R>::poll_transports(korvalen_base::task::Context& cx) {
  const std::size_t count = transports_.size();
  const std::uint64_t end = poll_counter_ + count;
  while (poll_counter_ < end) {
    Transport& transport = *transports_[poll_counter_ % count];
    ++poll_counter_;
    for (;;) {
      auto next = transport.poll_next(cx);
      if (next.is_pending()) break;
      auto event = next.take();
      if (!event) return false;
      std::visit(
          [&](auto& inner) {
            using T = std::decay_t<decltype(inner)>;
            if constexpr (std::is_same_v<T, TransportEvent::ConnectionEstablished>) {
              on_established(transport, std::move(inner));
            } else if constexpr (std::is_same_v<T, TransportEvent::ConnectionClosed>) {
              on_closed(std::move(inner));
            } else {
              on_failure(std::move(inner));
            }
          },
          event->value);
    }
  }
  return true;
}

template <class R>
void TransportManager<R>::on_established(Transport& transport, TransportEvent::ConnectionEstablished event) {
  const auto& id = event.router_id;
  const bool outbound = event.direction == Direction::Outbound;
  if (auto it = connected_.find(id); it != connected_.end()) {
    // A router keeps at most one connection besides the open one.
    if (it->second == event.direction || extra_sessions_.contains(id)) {
      KLOG_DEBUG(kTarget, "router already connected, rejecting", KV("router_id", id));
      transport.reject(id);
      // Our own dial has ended here; left pending, the router could never be dialed again and
      // every inbound connection from it would be refused.
      if (outbound) end_dial(id);
      return;
    }
    if (!survives(event.direction, id)) {
      KLOG_DEBUG(kTarget, "both routers dialed, keeping the other connection", KV("router_id", id),
                 KV("direction", event.direction));
      lose(transport, id, outbound);
      return;
    }
    // The other router keeps this connection and drains the one we had, which the subsystems
    // stop using now; that one's end is not the end of the router's connection.
    KLOG_DEBUG(kTarget, "both routers dialed, replacing the connection", KV("router_id", id),
               KV("direction", event.direction));
    it->second = event.direction;
    ++extra_sessions_[id];
    transport.accept(id);
    end_dial(id);
    return;
  }
  const bool pending = pending_dials_.contains(id);
  if (outbound && !pending) {
    KLOG_WARN(kTarget, "pending connection doesn't exist for router, rejecting connection", KV("router_id", id));
    transport.reject(id);
    return;
  }
  // While our dial is under way the router may be dialing us: the connection that both keep
  // is decided by the same rule as for two open ones.
  if (!outbound && pending && (pending_queries_.contains(id) || extra_sessions_.contains(id))) {
    KLOG_DEBUG(kTarget, "outbound connection pending, rejecting inbound connection", KV("router_id", id));
    transport.reject(id);
    return;
  }
  if (!outbound && pending && survives(Direction::Outbound, id)) {
    KLOG_DEBUG(kTarget, "outbound connection pending, rejecting inbound connection", KV("router_id", id));
    lose(transport, id, outbound);
    return;
  }
  KLOG_TRACE(kTarget, "connection established", KV("router_id", id), KV("direction", event.direction));
  connected_.emplace(id, event.direction);
  transport.accept(id);
  end_dial(id);
  context_.metrics_handle().gauge(metrics::kConnectionsCount).increment(1);
  context_.profile_storage().connection_established(id);
}

template <class R>
void TransportManager<R>::lose(Transport& transport, const primitives::RouterId& id, bool outbound) {
  if (outbound) {
    // Never announced, so nothing was sent on it from here.
    transport.reject(id);
    end_dial(id);
    return;
  }
  // The other router may already have sent on it: what it wrote is still read.
  if (transport.drain(id)) ++extra_sessions_[id];
}

template <class R>
bool TransportManager<R>::survives(Direction direction, const primitives::RouterId& remote) const {
  // When two routers dial each other at once, both keep the connection that the router with
  // the lower hash opened, so each closes the same one.
  const auto local_hash = context_.router_id().to_bytes();
  const auto remote_hash = remote.to_bytes();
  const bool local_lower = local_hash < remote_hash;
  return (direction == Direction::Outbound) == local_lower;
}

template <class R>
void TransportManager<R>::on_closed(TransportEvent::ConnectionClosed event) {
  using Kind = TerminationReason::Kind;
  if (auto it = extra_sessions_.find(event.router_id); it != extra_sessions_.end()) {
    KLOG_TRACE(kTarget, "replaced connection closed", KV("router_id", event.router_id), KV("reason", event.reason));
    if (--it->second == 0) extra_sessions_.erase(it);
    return;
  }
  if (event.reason.kind() == Kind::IdleTimeout) {
    KLOG_TRACE(kTarget, "connection closed", KV("router_id", event.router_id), KV("reason", event.reason));
  } else if (event.reason.kind() == Kind::Banned) {
    if (auto suppressed = banned_log_.admit(started_.elapsed())) {
      KLOG_WARN(kTarget, "remote router banned us", KV("router_id", event.router_id), KV("reason", event.reason),
                KV("suppressed", *suppressed));
    }
  } else {
    KLOG_DEBUG(kTarget, "connection closed", KV("router_id", event.router_id), KV("reason", event.reason));
  }
  connected_.erase(event.router_id);
  context_.metrics_handle().gauge(metrics::kConnectionsCount).decrement(1);
}

template <class R>
void TransportManager<R>::on_failure(TransportEvent::ConnectionFailure event) {
  KLOG_TRACE(kTarget, "failed to dial router", KV("router_id", event.router_id));
  count_dial_failure(event.router_id);
  end_dial(event.router_id);
}

template <class R>
bool TransportManager<R>::poll_queries(korvalen_base::task::Context& cx) {
  for (;;) {
    auto next = queries_.poll_next(cx);
    if (next.is_pending()) return true;
    auto outcome = next.take();
    if (!outcome) return false;
    auto& id = outcome->router_id;
    pending_queries_.erase(id);
    std::optional<typename R::Instant> started;
    if (auto it = query_started_.find(id); it != query_started_.end()) {
      started = it->second;
      query_started_.erase(it);
    }
    end_dial(id);
    if (outcome->result.ok()) {
      KLOG_DEBUG(kTarget, "router info query succeeded, dial pending router", KV("router_id", id));
      dial(id, started);
    } else {
      KLOG_DEBUG(kTarget, "router info query failed", KV("router_id", id),
                 KV("error", error::debug(outcome->result.error())));
      report_failure(std::move(id));
    }
  }
}

template <class R>
bool TransportManager<R>::poll_commands(korvalen_base::task::Context& cx) {
  for (;;) {
    auto next = commands_.poll_recv(cx);
    if (next.is_pending()) return true;
    auto command = next.take();
    if (!command) return false;
    if (auto* connect = std::get_if<TransportManagerCommand::Connect>(&command->value)) {
      dial(connect->router_id);
    } else {
      KLOG_WARN(kTarget, "unhandled event", KV("event", "Dummy"));
    }
  }
}

template <class R>
void TransportManager<R>::dial(const primitives::RouterId& router_id, std::optional<typename R::Instant> started) {
  auto router_info = context_.profile_storage().get_router(router_id);
  if (!router_info) {
    KLOG_DEBUG(kTarget, "router info not found, send router info query to netdb", KV("router_id", router_id));
    if (pending_queries_.contains(router_id)) {
      KLOG_DEBUG(kTarget, "router info is already being queried", KV("router_id", router_id));
      return;
    }
    auto reply = netdb_.query_router_info(router_id);
    if (!reply.ok()) {
      KLOG_WARN(kTarget, "failed to send router info query", KV("router_id", router_id),
                KV("error", error::debug(reply.error())));
      // Nothing is recorded, but the subsystem that asked is told, as for a failed query;
      // otherwise it would wait for an outcome that never comes.
      report_failure(router_id);
      return;
    }
    pending_dials_.try_emplace(router_id, kQueryPhase);
    pending_queries_.insert(router_id);
    query_started_.insert_or_assign(router_id, R::now());
    queries_.push(QueryTask<R>(router_id, std::move(reply).value()));
    return;
  }
  if (pending_dials_.contains(router_id)) {
    KLOG_DEBUG(kTarget, "router is already being dialed", KV("router_id", router_id));
    return;
  }
  Transport* transport = transport_for(*router_info);
  if (!transport) {
    // An SSU2-only router seen by a router without SSU2, or the reverse: nothing to try.
    KLOG_DEBUG(kTarget, "router has no address our transports can dial", KV("router_id", router_id));
    count_dial_failure(router_id);
    report_failure(router_id);
    return;
  }
  pending_dials_.try_emplace(router_id, next_dial_);
  add_deadline(ConnectDeadline{router_id, next_dial_++, started ? *started : R::now()});
  KLOG_TRACE(kTarget, "start dialing router", KV("router_id", router_id));
  transport->connect(std::move(*router_info));
}

template <class R>
Transport* TransportManager<R>::transport_for(const primitives::RouterInfo& router_info) const {
  for (std::size_t i = 0; i < transports_.size(); ++i) {
    if (!kinds_[i] || router_info.is_dialable(*kinds_[i])) return transports_[i].get();
  }
  return nullptr;
}

template <class R>
void TransportManager<R>::add_deadline(ConnectDeadline deadline) {
  // Most dials start now and go last; one that waited for its query goes before later ones.
  const auto waited = deadline.started.elapsed();
  auto at = deadlines_.end();
  while (at != deadlines_.begin() && std::prev(at)->started.elapsed() < waited) --at;
  deadlines_.insert(at, std::move(deadline));
}

template <class R>
void TransportManager<R>::poll_dial_deadlines(korvalen_base::task::Context& cx) {
  for (;;) {
    // Entries of dials that have ended since are dropped as they reach the front.
    while (!deadlines_.empty()) {
      const auto& front = deadlines_.front();
      auto entry = pending_dials_.find(front.router_id);
      if (entry != pending_dials_.end() && entry->second == front.dial) break;
      deadlines_.pop_front();
    }
    if (deadlines_.empty()) {
      deadline_timer_.reset();
      return;
    }
    auto& front = deadlines_.front();
    const auto elapsed = front.started.elapsed();
    if (elapsed >= kDialDeadline) {
      KLOG_DEBUG(kTarget, "dial timed out", KV("router_id", front.router_id));
      auto id = std::move(front.router_id);
      deadlines_.pop_front();
      deadline_timer_.reset();
      end_dial(id);
      count_dial_failure(id);
      report_failure(std::move(id));
      continue;
    }
    if (!deadline_timer_ || deadline_timer_dial_ != front.dial) {
      deadline_timer_.emplace(R::timer(kDialDeadline - elapsed));
      deadline_timer_dial_ = front.dial;
    }
    if (deadline_timer_->poll(cx).is_pending()) return;
    deadline_timer_.reset();
  }
}

template <class R>
void TransportManager<R>::publish(korvalen_base::task::Context& cx) {
  router_info_.published = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(R::time_since_epoch()).count());
  if (shutting_down_ || transit_tunnels_disabled_) {
    KLOG_TRACE(kTarget, "publishing router info with `G`", KV("shutting_down", shutting_down_),
               KV("transit_tunnels_disabled", transit_tunnels_disabled_));
    router_info_.options.insert(primitives::Str::from_static("caps"), primitives::Str::from_static("GR"));
    router_info_.capabilities = primitives::Capabilities::parse(std::string_view("GR"));
  }
  auto bytes = router_info_.serialize(context_.signing_key());
  context_.set_router_info(bytes);
  netdb_.publish_router_info(context_.router_id(), std::move(bytes));
  publish_timer_ = R::timer(kRepublishInterval);
  (void)publish_timer_.poll(cx);
}

template <class R>
void TransportManager<R>::add_external_address(const korvalen_base::net::IpAddr& address) {
  KLOG_INFO(kTarget, "external address discovered", KV("address", address));
  if (external_address_ && *external_address_ == address) return;
  if (external_address_) {
    KLOG_INFO(kTarget, "new external address discovered, publishing new router info",
              KV("old_address", *external_address_), KV("new_address", address));
  } else {
    KLOG_INFO(kTarget, "external address discovered, publishing new router info", KV("address", address));
  }
  external_address_ = address;

  if (ntcp2_ && ntcp2_->publish) {
    if (!ntcp2_->host) {
      router_info_.addresses.insert_or_assign(
          primitives::TransportKind::Ntcp2,
          primitives::RouterAddress::new_published_ntcp2(ntcp2_->static_key, ntcp2_->iv, ntcp2_->port, address));
    } else if (*ntcp2_->host != address) {
      KLOG_WARN(kTarget, "external address doesn't match published address, router address not updated",
                KV("published", *ntcp2_->host), KV("address", address));
    }
  } else {
    KLOG_TRACE(kTarget, "ntcp2 not active or unpublished, router address not updated");
  }

  if (ssu2_ && ssu2_->publish) {
    if (!ssu2_->host) {
      router_info_.addresses.insert_or_assign(
          primitives::TransportKind::Ssu2,
          primitives::RouterAddress::new_published_ssu2(ssu2_->static_key, ssu2_->intro_key, ssu2_->port, address));
    } else if (*ssu2_->host != address) {
      KLOG_WARN(kTarget, "external address doesn't match published ssu2 address, router address not updated",
                KV("published", *ssu2_->host), KV("address", address));
    }
  } else {
    KLOG_TRACE(kTarget, "ssu2 not active or unpublished, router address not updated");
  }
}

}  // namespace korvalen_core::transport
