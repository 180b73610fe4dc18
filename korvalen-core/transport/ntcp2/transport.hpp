#pragma once
// Ntcp2Transport: the NTCP2 implementation of the Transport interface. It owns the listener,
// runs one handshake task per inbound connection and per dial, holds each handshaken session
// until the transport manager accepts or rejects it, runs the accepted sessions and reports
// their end. Inbound handshakes (in all and per source address) and sessions are bounded by
// Ntcp2Limits, sized at start to the file descriptors the process may open; when every inbound
// slot is taken, the oldest connection that has not sent its whole first message gives its slot
// to the newest (counted, and counted apart when it had waited less than a second). Every line
// that remote peers can cause goes through one LogLimiter.

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "korvalen-core/router_context/router_context.hpp"
#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/transport/ntcp2/context.hpp"
#include "korvalen-core/transport/ntcp2/descriptors.hpp"
#include "korvalen-core/transport/ntcp2/guarded.hpp"
#include "korvalen-core/transport/ntcp2/handshake_slot.hpp"
#include "korvalen-core/transport/ntcp2/handshake_sources.hpp"
#include "korvalen-core/transport/ntcp2/limits.hpp"
#include "korvalen-core/transport/ntcp2/listener.hpp"
#include "korvalen-core/transport/ntcp2/log_limiter.hpp"
#include "korvalen-core/transport/ntcp2/session_manager.hpp"
#include "korvalen-core/transport/ntcp2/session/supervised.hpp"
#include "korvalen-core/transport/metrics.hpp"
#include "korvalen-core/transport/transport.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::transport::ntcp2 {

inline constexpr std::string_view kTransportTarget = "korvalen::ntcp2";
// How long a drained session waits for the rest of what the other router wrote into it.
inline constexpr korvalen_base::task::Duration kDrainIdle = std::chrono::seconds(30);

template <class R>
class Ntcp2Transport final : public Transport {
 public:
  using Poll = korvalen_base::task::Poll<std::optional<TransportEvent>>;

  static korvalen_base::task::Async<ErrorOr<Ntcp2Context<R>>> initialize(config::Ntcp2Config config) {
    return initialize_ntcp2<R>(std::move(config));
  }

  Ntcp2Transport(Ntcp2Context<R> context, bool allow_local, router_context::RouterContext<R> router,
                 subsystem::SubsystemHandle subsystems, Ntcp2Limits limits = {})
      : log_(std::make_shared<LogLimiter>([start = R::now()] { return start.elapsed(); })),
        listener_(std::move(*context.listener), allow_local, log_),
        session_manager_(context.static_key, context.iv, router, std::move(subsystems), allow_local,
                         sized_to_descriptors(limits), log_),
        sources_(HandshakeSources::Caps{session_manager_.limits().max_handshakes_per_source,
                                        session_manager_.limits().max_handshakes_per_net24,
                                        session_manager_.limits().max_handshakes_per_net16}),
        metrics_(router.metrics_handle()) {
    KLOG_INFO(kTransportTarget, "starting ntcp2", KV("listen_address", context.local_address),
              KV("allow_local", allow_local));
  }

  Poll poll_next(korvalen_base::task::Context& cx) override {
    if (!refused_.empty()) {
      auto id = std::move(refused_.front());
      refused_.pop_front();
      return closed(std::move(id), error::TerminationReason::Kind::ConnectionLimits);
    }
    if (auto ended = active_.poll_next(cx); ended.is_ready() && ended->has_value()) {
      auto [id, reason] = std::move(**ended);
      return closed(std::move(id), reason);
    }

    // Every waiting connection is taken now: the listener wakes us again only once it has
    // reported itself pending.
    for (;;) {
      auto incoming = listener_.poll_next(cx);
      if (incoming.is_pending()) break;
      if (!incoming->has_value()) return std::optional<TransportEvent>();
      auto [stream, address] = std::move(**incoming);
      admit(std::move(stream), address);
    }

    while (!pending_.is_empty()) {
      auto finished = pending_.poll_next(cx);
      if (finished.is_pending()) break;
      if (!finished->has_value()) continue;
      auto done = std::move(**finished);
      // An evicted handshake gave its slot back when it was evicted.
      if (done.slot && done.slot->evicted()) {
        --evicted_in_flight_;
      } else if (done.source) {
        release_slot(*done.source);
      }
      auto& output = done.output;
      if (auto* session = std::get_if<Ntcp2Session<R>>(&output)) {
        auto id = session->router_id();
        const auto direction = session->direction();
        KLOG_DEBUG(kTransportTarget, "ntcp2 connection opened", KV("role", session->role()), KV("router", id));
        handshaken_.insert_or_assign(id, std::move(*session));
        return std::optional<TransportEvent>(TransportEvent{TransportEvent::ConnectionEstablished{direction, id}});
      }
      auto& failure = std::get<HandshakeFailure>(output);
      if (failure.router_id) {
        KLOG_TRACE(kTransportTarget, "failed to connect to router", KV("router_id", *failure.router_id),
                   KV("error", failure.error));
        return std::optional<TransportEvent>(TransportEvent{TransportEvent::ConnectionFailure{*failure.router_id}});
      }
      KLOG_TRACE(kTransportTarget, "failed to accept inbound connection", KV("error", failure.error));
    }
    waker_.register_waker(cx.waker());
    return korvalen_base::task::Pending;
  }

  void connect(primitives::RouterInfo router_info) override {
    const auto id = router_info.identity.id();
    KLOG_TRACE(kTransportTarget, "negotiate ntcp2 session with router", KV("router_id", id));
    pending_.push(FromSource<korvalen_base::task::Async<HandshakeOutput<R>>>{
        report_dial_failure_on_failure<R>(session_manager_.create_session(std::move(router_info)), id,
                                          session_manager_.subsystems()),
        std::nullopt});
    metrics_.counter("outbound_connections_count").increment(1);
    waker_.take().wake();
  }

  void accept(const primitives::RouterId& router_id) override {
    auto it = handshaken_.find(router_id);
    if (it == handshaken_.end()) {
      KLOG_WARN(kTransportTarget, "cannot accept non-existent ntcp2 session", KV("router_id", router_id));
      return;
    }
    auto session = std::move(it->second);
    handshaken_.erase(it);
    const std::size_t max_sessions = session_manager_.limits().max_sessions;
    if (active_.len() >= max_sessions) {
      if (auto suppressed = log_->admit(LogKind::SessionLimit)) {
        KLOG_WARN(kTransportTarget, "too many ntcp2 sessions, connection closed", KV("router_id", router_id),
                  KV("limit", max_sessions), KV("suppressed", *suppressed));
      }
      refused_.push_back(router_id);
    } else {
      KLOG_DEBUG(kTransportTarget, "ntcp2 session accepted, starting event loop", KV("router_id", router_id));
      active_.push(run_supervised<R>(std::move(session), session_manager_.subsystems()));
      warn_when_near_limit(max_sessions);
    }
    waker_.take().wake();
  }

  bool drain(const primitives::RouterId& router_id) override {
    auto it = handshaken_.find(router_id);
    if (it == handshaken_.end()) return false;
    if (active_.len() >= session_manager_.limits().max_sessions) {
      reject(router_id);
      return false;
    }
    KLOG_DEBUG(kTransportTarget, "ntcp2 session lost a simultaneous dial, draining it", KV("router_id", router_id));
    active_.push(drain_supervised<R>(std::move(it->second), kDrainIdle));
    handshaken_.erase(it);
    waker_.take().wake();
    return true;
  }

  void reject(const primitives::RouterId& router_id) override {
    auto it = handshaken_.find(router_id);
    if (it == handshaken_.end()) {
      KLOG_WARN(kTransportTarget, "cannot reject non-existent ntcp2 session", KV("router_id", router_id));
      return;
    }
    KLOG_DEBUG(kTransportTarget, "ntcp2 session rejected, closing connection", KV("router_id", router_id));
    metrics_.counter("rejected_connections_count").increment(1);
    handshaken_.erase(it);
  }

  std::size_t num_sessions() const { return active_.len(); }
  std::size_t num_handshakes() const { return pending_.len(); }

 private:
  // The output of a handshake task with the source slot it holds (inbound ones only).
  struct FinishedHandshake {
    std::optional<korvalen_base::net::IpAddr> source;
    std::shared_ptr<HandshakeSlot> slot;
    HandshakeOutput<R> output;
  };
  // A handshake with the slot it holds; an evicted one ends at its next poll and closes its
  // connection.
  template <korvalen_base::task::Future F>
  struct FromSource {
    using Output = FinishedHandshake;
    std::optional<F> inner;
    std::optional<korvalen_base::net::IpAddr> source;
    std::shared_ptr<HandshakeSlot> slot = nullptr;
    korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
      if (slot) {
        slot->register_waker(cx.waker());
        if (slot->evicted()) return finish(HandshakeFailure{std::nullopt, Error::custom("evicted for a newer connection")});
      }
      auto polled = inner->poll(cx);
      if (polled.is_pending()) return korvalen_base::task::Pending;
      return finish(polled.take());
    }
    FinishedHandshake finish(HandshakeOutput<R> output) {
      inner.reset();
      if (slot) slot->clear_waker();
      return FinishedHandshake{source, slot, std::move(output)};
    }
  };
  struct IncompleteHandshake {
    std::weak_ptr<HandshakeSlot> slot;
    korvalen_base::net::IpAddr source;
    decltype(R::now()) since;
  };
  // An evicted handshake younger than this is counted apart: many of them mean the slots are
  // too few for the connections coming in.
  static constexpr korvalen_base::task::Duration kYoungEviction = std::chrono::seconds(1);

  static Ntcp2Limits sized_to_descriptors(Ntcp2Limits limits) {
    const auto descriptors = raise_descriptor_limit();
    if (!descriptors) return limits;
    const auto fitted = fit_to_descriptors(limits, descriptors->soft);
    if (fitted.max_sessions != limits.max_sessions || fitted.max_inbound_handshakes != limits.max_inbound_handshakes) {
      KLOG_WARN(kTransportTarget, "file descriptor limit lowers the ntcp2 limits", KV("descriptors", descriptors->soft),
                KV("hard_limit", descriptors->hard), KV("max_sessions", fitted.max_sessions),
                KV("max_inbound_handshakes", fitted.max_inbound_handshakes));
    }
    return fitted;
  }

  void admit(typename R::TcpStream stream, const korvalen_base::net::SocketAddr& address) {
    const auto& limits = session_manager_.limits();
    const auto source = address.ip();
    if (const auto full = sources_.full(source)) {
      if (*full == HandshakeSources::Width::Address) {
        if (auto suppressed = log_->admit(LogKind::SourceHandshakeLimit)) {
          KLOG_WARN(kTransportTarget, "too many inbound handshakes from one address, connection closed",
                    KV("address", address), KV("limit", limits.max_handshakes_per_source),
                    KV("suppressed", *suppressed));
        }
      } else if (auto suppressed = log_->admit(LogKind::NetworkHandshakeLimit)) {
        KLOG_WARN(kTransportTarget, "too many inbound handshakes from one network, connection closed",
                  KV("address", address), KV("prefix", *full == HandshakeSources::Width::Net24 ? 24 : 16),
                  KV("limit", sources_.cap(*full)), KV("suppressed", *suppressed));
      }
      return;
    }
    if (inbound_handshakes_ >= limits.max_inbound_handshakes && !evict_oldest_incomplete()) {
      if (auto suppressed = log_->admit(LogKind::HandshakeLimit)) {
        KLOG_WARN(kTransportTarget, "too many inbound handshakes, connection closed", KV("address", address),
                  KV("reason", error::TerminationReason(error::TerminationReason::Kind::ConnectionLimits)),
                  KV("limit", limits.max_inbound_handshakes), KV("suppressed", *suppressed));
      }
      return;
    }
    KLOG_TRACE(kTransportTarget, "inbound tcp connection, accept session");
    sources_.add(source);
    ++inbound_handshakes_;
    auto slot = std::make_shared<HandshakeSlot>();
    remember_incomplete(slot, source);
    pending_.push(FromSource<HandshakeTask>{
        Guarded(session_manager_.accept_session(std::move(stream), address, slot),
                HandshakeOutput<R>(HandshakeFailure{std::nullopt, Error::custom("handshake task failed")})),
        source, slot});
    metrics_.counter("inbound_connections_count").increment(1);
  }

  // The oldest inbound handshake that has not completed its first message ends and gives its
  // slot back at once, however young it is. Its connection stays open until its task has run, so
  // the evicted ones still open are bounded too (by the handshake limit): descriptors stay
  // within twice that limit.
  bool evict_oldest_incomplete() {
    if (evicted_in_flight_ >= session_manager_.limits().max_inbound_handshakes) return false;
    while (!incomplete_.empty()) {
      auto oldest = std::move(incomplete_.front());
      incomplete_.pop_front();
      auto slot = oldest.slot.lock();
      if (!slot || !slot->evict()) continue;
      release_slot(oldest.source);
      ++evicted_in_flight_;
      metrics_.counter(metrics::kEvictedHandshakesCount).increment(1);
      if (oldest.since.elapsed() < kYoungEviction) metrics_.counter(metrics::kYoungEvictedHandshakesCount).increment(1);
      return true;
    }
    return false;
  }

  // Kept in arrival order; those that completed their first message or ended are pruned so the
  // list stays within a few times the handshake limit.
  void remember_incomplete(const std::shared_ptr<HandshakeSlot>& slot, const korvalen_base::net::IpAddr& source) {
    incomplete_.push_back(IncompleteHandshake{slot, source, R::now()});
    if (incomplete_.size() > 2 * session_manager_.limits().max_inbound_handshakes + 16) {
      std::erase_if(incomplete_, [](const IncompleteHandshake& held) {
        auto live = held.slot.lock();
        return !live || !live->incomplete();
      });
    }
  }

  void release_slot(const korvalen_base::net::IpAddr& source) {
    --inbound_handshakes_;
    sources_.remove(source);
  }

  // Once when the sessions reach nine tenths of their limit, again after they fell below 80 %.
  void warn_when_near_limit(std::size_t max_sessions) {
    const std::size_t open = active_.len();
    if (!near_limit_warned_ && open * 10 >= max_sessions * 9) {
      near_limit_warned_ = true;
      KLOG_WARN(kTransportTarget, "ntcp2 sessions near their limit", KV("sessions", open), KV("limit", max_sessions));
    } else if (near_limit_warned_ && open * 10 < max_sessions * 8) {
      near_limit_warned_ = false;
    }
  }

  static Poll closed(primitives::RouterId id, error::TerminationReason reason) {
    return std::optional<TransportEvent>(TransportEvent{TransportEvent::ConnectionClosed{std::move(id), reason}});
  }

  using HandshakeTask = Guarded<korvalen_base::task::Async<HandshakeOutput<R>>>;

  std::shared_ptr<LogLimiter> log_;
  Ntcp2Listener<R> listener_;
  SessionManager<R> session_manager_;
  typename R::template JoinSet<SessionEnd> active_;
  std::unordered_map<primitives::RouterId, Ntcp2Session<R>> handshaken_;
  typename R::template JoinSet<FinishedHandshake> pending_;
  HandshakeSources sources_;
  std::deque<IncompleteHandshake> incomplete_;
  bool near_limit_warned_ = false;
  std::deque<primitives::RouterId> refused_;
  std::size_t inbound_handshakes_ = 0;
  std::size_t evicted_in_flight_ = 0;
  typename R::MetricsHandle metrics_;
  korvalen_base::task::WakerSlot waker_;
};

}  // namespace korvalen_core::transport::ntcp2
