#pragma once
// Transport: one transport protocol (NTCP2, SSU2) as the transport manager sees it. The manager
// owns each transport as a std::unique_ptr<Transport> and calls it only from its own poll.
//
// A transport is a class template over the runtime R that derives from this interface; the
// virtual calls happen once per manager poll and per connection event, never per message
// (messages go straight from the subsystems into the sessions' channels).
//
// Contract the manager relies on:
// - Every ConnectionEstablished is answered by exactly one accept, drain or reject for that router,
//   within the manager poll that received it. accept/reject for an unknown router is ignored.
// - ConnectionClosed is yielded only for accepted sessions.
// - connect may be called at any time; its outcome arrives as an Outbound ConnectionEstablished
//   or a ConnectionFailure for that router.
// - The stream ends (ready with nothing) only when the transport can no longer work at all,
//   which ends the manager and the router. A session or handshake task of the transport that
//   ends abnormally must not end the stream: the transport reports that one connection as
//   ended (ConnectionClosed with a termination reason, or ConnectionFailure while dialing).

#include <cstddef>
#include <optional>
#include <utility>

#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-core/transport/transport_event.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::transport {

class Transport {
 public:
  virtual ~Transport() = default;

  // The next event, the end of the stream (nullopt), or pending with the waker registered.
  virtual korvalen_base::task::Poll<std::optional<TransportEvent>> poll_next(korvalen_base::task::Context& cx) = 0;
  // Always (0, none).
  virtual std::pair<std::size_t, std::optional<std::size_t>> size_hint() const { return {0, std::nullopt}; }
  virtual void connect(primitives::RouterInfo router_info) = 0;
  virtual void accept(const primitives::RouterId& router_id) = 0;
  virtual void reject(const primitives::RouterId& router_id) = 0;
  // Answers a connection that lost a simultaneous dial: a transport that can runs it without
  // announcing it to the subsystems until the other router closes it or it falls idle (then it
  // ends with ConnectionClosed like an accepted one) and returns true; otherwise it rejects.
  virtual bool drain(const primitives::RouterId& router_id) {
    reject(router_id);
    return false;
  }
};

}  // namespace korvalen_core::transport
