#pragma once
// Connection tasks whose failure (an exception escaping a poll) still ends as that connection
// ending: the subsystems hear of it as of any other end, and the transport gets the router's id.

#include <exception>
#include <utility>

#include "korvalen-core/error/termination_reason.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/transport/ntcp2/session/active.hpp"
#include "korvalen-core/transport/ntcp2/session/handshake_output.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"

namespace korvalen_core::transport::ntcp2 {

using SessionEnd = std::pair<primitives::RouterId, error::TerminationReason>;

// A session: `run` reports the close itself when it ends normally; after a failure the close is
// reported here, with an unspecified reason.
template <korvalen_base::task::Future F>
korvalen_base::task::Async<SessionEnd> report_close_on_failure(F run, primitives::RouterId router_id,
                                                               subsystem::SubsystemHandle subsystems) {
  try {
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    KLOG_WARN("korvalen::ntcp2", "connection task failed", KV("router_id", router_id), KV("error", e.what()));
  } catch (...) {
    KLOG_WARN("korvalen::ntcp2", "connection task failed", KV("router_id", router_id));
  }
  co_await subsystems.report_connection_closed(router_id);
  co_return SessionEnd(std::move(router_id), error::TerminationReason::Kind::Unspecified);
}

// The same for a dial's handshake task: its failure is reported to the subsystems as a failed
// connection (as the task itself does for every other failure) and ends as one.
template <class R, korvalen_base::task::Future F>
korvalen_base::task::Async<HandshakeOutput<R>> report_dial_failure_on_failure(F handshake, primitives::RouterId router_id,
                                                                             subsystem::SubsystemHandle subsystems) {
  try {
    co_return co_await std::move(handshake);
  } catch (const std::exception& e) {
    KLOG_WARN("korvalen::ntcp2", "connection task failed", KV("router_id", router_id), KV("error", e.what()));
  } catch (...) {
    KLOG_WARN("korvalen::ntcp2", "connection task failed", KV("router_id", router_id));
  }
  co_await subsystems.report_connection_failure(router_id);
  co_return HandshakeOutput<R>(HandshakeFailure{std::move(router_id), Error::custom("handshake task failed")});
}

template <class R>
korvalen_base::task::Async<SessionEnd> run_supervised(Ntcp2Session<R> session, subsystem::SubsystemHandle subsystems) {
  auto router_id = session.router_id();
  return report_close_on_failure(Ntcp2Session<R>::run(std::move(session)), std::move(router_id),
                                 std::move(subsystems));
}

// A drained session's failure ends it alone: the subsystems never saw it.
template <class R>
korvalen_base::task::Async<SessionEnd> drain_supervised(Ntcp2Session<R> session, korvalen_base::task::Duration idle) {
  auto router_id = session.router_id();
  try {
    co_return co_await Ntcp2Session<R>::drain(std::move(session), idle);
  } catch (const std::exception& e) {
    KLOG_WARN("korvalen::ntcp2", "connection task failed", KV("router_id", router_id), KV("error", e.what()));
  } catch (...) {
    KLOG_WARN("korvalen::ntcp2", "connection task failed", KV("router_id", router_id));
  }
  co_return SessionEnd(std::move(router_id), error::TerminationReason::Kind::Unspecified);
}

}  // namespace korvalen_core::transport::ntcp2
