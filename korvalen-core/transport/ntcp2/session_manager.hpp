/*
 * Builds the parameters of each handshake from long-lived router state and passes them to
 * inbound_handshake or outbound_handshake. Every task gets its own copy of the static key and the
 * limits, while the replay cache and the log limiter are shared through pointers. The manager
 * keeps no record of the tasks it returns; the caller has to drive them.
 */
#pragma once
// SessionManager: makes the handshake tasks. It holds the local keys, the starting Noise values
// computed once, and the cache of recent SessionRequest keys shared by all inbound handshakes.

#include <memory>
#include <utility>

#include "korvalen-core/router_context/router_context.hpp"
#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/transport/ntcp2/handshake_common.hpp"
#include "korvalen-core/transport/ntcp2/limits.hpp"
#include "korvalen-core/transport/ntcp2/log_limiter.hpp"
#include "korvalen-core/transport/ntcp2/replay_cache.hpp"
#include "korvalen-core/transport/ntcp2/session/inbound.hpp"
#include "korvalen-core/transport/ntcp2/session/outbound.hpp"

namespace korvalen_core::transport::ntcp2 {

template <class R>
class SessionManager {
 public:
  // The replay cache is given twice the permitted clock skew. With a limit of 60 s, a request
  // stamped 60 s ahead of this clock stays within that tolerance for 120 s, until it is 60 s
  // behind.
  SessionManager(crypto::StaticPrivateKey static_key, std::array<std::uint8_t, 16> iv,
                 router_context::RouterContext<R> router, subsystem::SubsystemHandle subsystems, bool allow_local,
                 Ntcp2Limits limits, std::shared_ptr<LogLimiter> log)
      : subsystems_(std::move(subsystems)),
        router_(std::move(router)),
        start_(StartingValues::compute()),
        h_resp_(StartingValues::responder_hash(start_, static_key.public_key())),
        iv_(iv),
        static_key_(std::move(static_key)),
        allow_local_(allow_local),
        limits_(limits),
        replay_cache_(std::make_shared<ReplayCache>(limits.replay_cache_capacity,
                                                    std::chrono::seconds(2 * limits.max_clock_skew_secs),
                                                    &R::fill_random)),
        log_(std::move(log)) {}

  // `slot` is moved into the task's parameters, so the handshake holds a share of it; by default
  // there is none.
  auto accept_session(typename R::TcpStream stream, korvalen_base::net::SocketAddr address,
                      std::shared_ptr<HandshakeSlot> slot = nullptr) {
    return inbound_handshake<R>(InboundParams<R>{std::move(stream), address, router_.net_id(),
                                                 router_.router_id().to_bytes(), iv_, static_key_, start_.ck0, h_resp_,
                                                 subsystems_, router_.profile_storage(), router_.event_handle(),
                                                 replay_cache_, log_, limits_, std::move(slot)});
  }

  // Copies the local router info as it stands at this call, so the handshake does not depend on
  // `local` after returning.
  auto create_session(primitives::RouterInfo router_info) {
    const auto local = router_.router_info();
    return outbound_handshake<R>(OutboundParams<R>{std::move(router_info), *local, router_.net_id(), static_key_,
                                                   start_, allow_local_, subsystems_, router_.event_handle(), log_,
                                                   limits_});
  }

  const Ntcp2Limits& limits() const noexcept { return limits_; }
  const subsystem::SubsystemHandle& subsystems() const noexcept { return subsystems_; }

 private:
  subsystem::SubsystemHandle subsystems_;
  router_context::RouterContext<R> router_;
  // Members are initialised in declaration order: start_ must come before h_resp_, which is
  // derived from it, and h_resp_ before static_key_, whose initialiser moves from the key that
  // h_resp_ reads.
  StartingValues start_;
  std::array<std::uint8_t, 32> h_resp_;
  std::array<std::uint8_t, 16> iv_;
  crypto::StaticPrivateKey static_key_;
  bool allow_local_;
  Ntcp2Limits limits_;
  std::shared_ptr<ReplayCache> replay_cache_;
  std::shared_ptr<LogLimiter> log_;
};

}  // namespace korvalen_core::transport::ntcp2
