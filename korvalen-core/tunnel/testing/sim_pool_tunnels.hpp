#pragma once
// A pool's own tunnels, its build listeners, the exploratory selector and the zero-hop inbound
// tunnel on the simulated runtime, with the pool's context handle, for the tests of tunnel pools.
// Every member is instantiated once, in the korvalen_tunnel_pool_sim library, instead of in each
// test source; include this header and link that library.

#include "korvalen-core/tunnel/hop/inbound_tunnel.hpp"
#include "korvalen-core/tunnel/hop/outbound_tunnel.hpp"
#include "korvalen-core/tunnel/hop/pending_tunnel.hpp"
#include "korvalen-core/tunnel/pool/build_listener/tunnel_build_listener.hpp"
#include "korvalen-core/tunnel/pool/context.hpp"
#include "korvalen-core/tunnel/pool/selector/exploratory_selector.hpp"
#include "korvalen-core/tunnel/pool/zero_hop/zero_hop_inbound_tunnel.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace korvalen_core::tunnel::hop {

extern template class InboundTunnel<korvalen_runtime::sim::SimRuntime, pool::TunnelPoolContextHandle>;
extern template class PendingTunnel<korvalen_runtime::sim::SimRuntime, pool::TunnelPoolContextHandle>;
extern template class OutboundTunnel<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::tunnel::hop

namespace korvalen_core::tunnel::pool {

extern template class build_listener::TunnelBuildListener<korvalen_runtime::sim::SimRuntime, TunnelPoolContextHandle,
                                                          build_listener::InboundDirection>;
extern template class build_listener::TunnelBuildListener<korvalen_runtime::sim::SimRuntime, TunnelPoolContextHandle,
                                                          build_listener::OutboundDirection>;
extern template class selector::ExploratorySelector<korvalen_runtime::sim::SimRuntime, TunnelPoolContextHandle>;
extern template class zero_hop::ZeroHopInboundTunnel<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::tunnel::pool
