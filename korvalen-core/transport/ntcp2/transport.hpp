#pragma once
// Ntcp2Transport: the NTCP2 implementation of the Transport interface. It owns the listener,
// runs one handshake task per inbound connection and per dial, holds each handshaken session
// until the transport manager accepts or rejects it, runs the accepted sessions and reports
// their end. Inbound handshakes and sessions are bounded by Ntcp2Limits.

#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "korvalen-core/router_context/router_context.hpp"
#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/transport/ntcp2/context.hpp"
#include "korvalen-core/transport/ntcp2/guarded.hpp"
#include "korvalen-core/transport/ntcp2/limits.hpp"
#include "korvalen-core/transport/ntcp2/listener.hpp"
#include "korvalen-core/transport/ntcp2/session_manager.hpp"
#include "korvalen-core/transport/ntcp2/session/supervised.hpp"
#include "korvalen-core/transport/transport.hpp"
#include "korvalen-util/log/log.hpp"

namespace korvalen_core::transport::ntcp2 {

inline constexpr std::string_view kTransportTarget = "korvalen::ntcp2";

template <class R>
class Ntcp2Transport final : public Transport {
 public:
  using Poll = korvalen_util::task::Poll<std::optional<TransportEvent>>;

  static korvalen_util::task::Async<ErrorOr<Ntcp2Context<R>>> initialize(config::Ntcp2Config config) {
    return initialize_ntcp2<R>(std::move(config));
  }

  Ntcp2Transport(Ntcp2Context<R> context, bool allow_local, router_context::RouterContext<R> router,
                 subsystem::SubsystemHandle subsystems, Ntcp2Limits limits = {})
      : listener_(std::move(*context.listener), allow_local),
        session_manager_(context.static_key, context.iv, router, std::move(subsystems), allow_local, limits),
        metrics_(router.metrics_handle()) {
    KLOG_INFO(kTransportTarget, "starting ntcp2", KV("listen_address", context.local_address),
              KV("allow_local", allow_local));
  }

  Poll poll_next(korvalen_util::task::Context& cx) override {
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
      auto output = std::move(**finished);
      if (auto* session = std::get_if<Ntcp2Session<R>>(&output)) {
        if (session->direction() == Direction::Inbound) --inbound_handshakes_;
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
      --inbound_handshakes_;
      KLOG_TRACE(kTransportTarget, "failed to accept inbound connection", KV("error", failure.error));
    }
    waker_.register_waker(cx.waker());
    return korvalen_util::task::Pending;
  }

  void connect(primitives::RouterInfo router_info) override {
    const auto id = router_info.identity.id();
    KLOG_TRACE(kTransportTarget, "negotiate ntcp2 session with router", KV("router_id", id));
    pending_.push(report_dial_failure_on_failure<R>(session_manager_.create_session(std::move(router_info)), id,
                                                     session_manager_.subsystems()));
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
    if (active_.len() >= session_manager_.limits().max_sessions) {
      KLOG_DEBUG(kTransportTarget, "too many ntcp2 sessions, connection closed", KV("router_id", router_id));
      refused_.push_back(router_id);
    } else {
      KLOG_DEBUG(kTransportTarget, "ntcp2 session accepted, starting event loop", KV("router_id", router_id));
      active_.push(run_supervised<R>(std::move(session), session_manager_.subsystems()));
    }
    waker_.take().wake();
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
  void admit(typename R::TcpStream stream, const korvalen_util::net::SocketAddr& address) {
    if (inbound_handshakes_ >= session_manager_.limits().max_inbound_handshakes) {
      KLOG_DEBUG(kTransportTarget, "too many inbound handshakes, connection closed", KV("address", address),
                 KV("reason", error::TerminationReason(error::TerminationReason::Kind::ConnectionLimits)));
      return;
    }
    KLOG_TRACE(kTransportTarget, "inbound tcp connection, accept session");
    ++inbound_handshakes_;
    pending_.push(Guarded(session_manager_.accept_session(std::move(stream), address),
                          HandshakeOutput<R>(HandshakeFailure{std::nullopt, Error::custom("handshake task failed")})));
    metrics_.counter("inbound_connections_count").increment(1);
  }

  static Poll closed(primitives::RouterId id, error::TerminationReason reason) {
    return std::optional<TransportEvent>(TransportEvent{TransportEvent::ConnectionClosed{std::move(id), reason}});
  }

  using HandshakeTask = Guarded<korvalen_util::task::Async<HandshakeOutput<R>>>;

  Ntcp2Listener<R> listener_;
  SessionManager<R> session_manager_;
  typename R::template JoinSet<SessionEnd> active_;
  std::unordered_map<primitives::RouterId, Ntcp2Session<R>> handshaken_;
  typename R::template JoinSet<HandshakeOutput<R>> pending_;
  std::deque<primitives::RouterId> refused_;
  std::size_t inbound_handshakes_ = 0;
  typename R::MetricsHandle metrics_;
  korvalen_util::task::WakerSlot waker_;
};

}  // namespace korvalen_core::transport::ntcp2
