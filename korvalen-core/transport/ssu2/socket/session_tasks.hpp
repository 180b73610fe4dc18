#pragma once
// The tasks the socket runs for a negotiated connection: the data phase of an accepted session,
// which ends with a TerminationContext, and the closing exchange that follows it (or a
// rejection), which ends with the router and the peer's connection id.

#include <utility>

#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/transport/ssu2/session/active/session.hpp"
#include "korvalen-core/transport/ssu2/session/records.hpp"
#include "korvalen-core/transport/ssu2/session/terminating/session.hpp"
#include "korvalen-base/task/channel.hpp"

namespace korvalen_core::transport::ssu2 {

template <class R>
auto make_active_session(Ssu2SessionContext context, korvalen_base::task::Sender<Ssu2Packet> pkt_tx,
                         subsystem::SubsystemHandle subsystems) {
  return Ssu2Session<R>::run(Ssu2Session<R>(std::move(context), std::move(pkt_tx), std::move(subsystems)));
}

template <class R>
auto make_terminating_session(TerminationContext context) {
  return TerminatingSsu2Session<R>::create(std::move(context));
}

}  // namespace korvalen_core::transport::ssu2
