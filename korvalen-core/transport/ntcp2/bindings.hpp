#pragma once
// How the transport manager builder makes the NTCP2 transport from its context (found by
// argument-dependent lookup on Ntcp2Context).

#include <memory>
#include <utility>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/router_context/router_context.hpp"
#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/transport/address_settings.hpp"
#include "korvalen-core/transport/ntcp2/context.hpp"
#include "korvalen-core/transport/ntcp2/transport.hpp"
#include "korvalen-core/transport/transport.hpp"

namespace korvalen_core::transport::ntcp2 {

template <class R>
Ntcp2AddressSettings address_settings(const Ntcp2Context<R>& context) {
  return Ntcp2AddressSettings{context.static_key, context.iv, context.local_address.port(), context.host,
                              context.publish};
}

// The context comes from Ntcp2Transport<R>::initialize, which always binds the listener.
template <class R>
std::unique_ptr<Transport> make_transport(Ntcp2Context<R> context, bool allow_local,
                                          router_context::RouterContext<R> router,
                                          subsystem::SubsystemHandle subsystems) {
  if (!context.listener) error::invariant_failed("ntcp2 listener to exist");
  return std::make_unique<Ntcp2Transport<R>>(std::move(context), allow_local, std::move(router),
                                             std::move(subsystems));
}

}  // namespace korvalen_core::transport::ntcp2
