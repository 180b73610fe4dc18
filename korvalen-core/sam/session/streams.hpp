#pragma once
// The seam between a SAM session and its stream manager: what the session's loop asks of the
// streams it owns and the events it takes from them. `NoStreamManager<R>` is a session without
// streams and without application traffic (the session's own tests run on it): it holds no stream, and its
// shutdown completes after the 60 s a stream manager gives its last streams, so the session's
// end chain (streams, then pool, then session) runs as it will with real streams.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <variant>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/poll.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/sam/protocol/streaming/manager/events.hpp"

namespace korvalen_core::sam::session {

// The stream manager's events: a stream opened, closed or refused, a packet to send, the end.
using StreamManagerEvent = protocol::streaming::StreamManagerEvent;

// What the session's loop needs of its stream manager.
template <class S>
concept SessionStreams = requires(S& streams, korvalen_base::task::Context& cx, const primitives::DestinationId& id) {
  { streams.poll_next(cx) } -> std::same_as<korvalen_base::task::Poll<std::optional<StreamManagerEvent>>>;
  streams.shutdown();
  streams.remove_session(id);
};

// A stream manager that carries the session's application traffic (the bridge's own); a session
// over any other keeps to its control plane.
template <class S>
concept CarriesTraffic = requires(S& streams, std::uint32_t id) { streams.reject_outbound_stream(id); };

inline constexpr std::chrono::seconds kStreamShutdownLimit{60};

template <class R>
class NoStreamManager {
 public:
  // Built as a stream manager is: from the session's destination and signing key.
  NoStreamManager(const primitives::Destination& local, const crypto::SigningPrivateKey&) : local_(local.id()) {}

  korvalen_base::task::Poll<std::optional<StreamManagerEvent>> poll_next(korvalen_base::task::Context& cx) {
    if (!shutdown_timer_ || shut_down_) return korvalen_base::task::Pending;
    if (shutdown_timer_->poll(cx).is_pending()) return korvalen_base::task::Pending;
    shutdown_timer_.reset();
    shut_down_ = true;
    KLOG_WARN("korvalen::streaming", "forcibly shutting down stream manager", KV("local", local_),
              KV("num_active", 0));
    return std::optional<StreamManagerEvent>(StreamManagerEvent{StreamManagerEvent::ShutDown{}});
  }

  void shutdown() {
    if (shutdown_timer_ || shut_down_) return;
    KLOG_INFO("korvalen::streaming", "shut down stream manager", KV("local", local_));
    shutdown_timer_.emplace(R::timer(kStreamShutdownLimit));
  }

  void remove_session(const primitives::DestinationId&) {}

 private:
  primitives::DestinationId local_;
  std::optional<typename R::Timer> shutdown_timer_;
  bool shut_down_ = false;
};

}  // namespace korvalen_core::sam::session
