#pragma once
// The NTCP2 and SSU2 types the transport manager builder takes, and how it makes their
// transports. NTCP2 is the real transport (transport/ntcp2/); SSU2 still points at the stand-in
// of stand_in_transports.hpp until its transport lands, whose author switches the SSU2 alias
// and function to Ssu2Context / Ssu2Transport<R>.

#include <memory>
#include <utility>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/router/router_context.hpp"
#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/transport/address_settings.hpp"
#include "korvalen-core/transport/ntcp2/context.hpp"
#include "korvalen-core/transport/ntcp2/transport.hpp"
#include "korvalen-core/transport/stand_in_transports.hpp"
#include "korvalen-core/transport/transport.hpp"

namespace korvalen_core::transport {

template <class R>
using Ntcp2Context = ntcp2::Ntcp2Context<R>;
template <class R>
using Ssu2Context = stand_in::Ssu2Context<R>;

template <class R>
Ntcp2AddressSettings ntcp2_address_settings(const Ntcp2Context<R>& context) {
  return Ntcp2AddressSettings{context.static_key, context.iv, context.local_address.port(), context.host,
                              context.publish};
}

template <class R>
Ssu2AddressSettings ssu2_address_settings(const Ssu2Context<R>& context) {
  return Ssu2AddressSettings{context.static_key, context.intro_key, context.local_address.port(), context.host,
                             context.publish};
}

// The context comes from Ntcp2Transport<R>::initialize, which always binds the listener.
template <class R>
std::unique_ptr<Transport> make_ntcp2_transport(Ntcp2Context<R> context, bool allow_local,
                                                router::RouterContext<R> router,
                                                subsystem::SubsystemHandle subsystems) {
  if (!context.listener) error::invariant_failed("ntcp2 listener to exist");
  return std::make_unique<ntcp2::Ntcp2Transport<R>>(std::move(context), allow_local, std::move(router),
                                                    std::move(subsystems));
}

template <class R>
std::unique_ptr<Transport> make_ssu2_transport(Ssu2Context<R> /*context*/, bool /*allow_local*/,
                                               router::RouterContext<R> /*router*/,
                                               subsystem::SubsystemHandle subsystems) {
  return std::make_unique<stand_in::FailingTransport<R>>(std::move(subsystems));
}

}  // namespace korvalen_core::transport
