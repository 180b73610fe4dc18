/*
 * Compiles the pool parts that the header only declares extern, so a member that does not build on
 * the simulated runtime fails here, even if no test calls it.
 */
#include "korvalen-core/tunnel/testing/sim_pool_tunnels.hpp"

namespace korvalen_core::tunnel::pool {

template class build_listener::TunnelBuildListener<korvalen_runtime::sim::SimRuntime, TunnelPoolContextHandle,
                                                   build_listener::InboundDirection>;
// The direction is a template argument, so each one is a separate class needing its own
// definition.
template class build_listener::TunnelBuildListener<korvalen_runtime::sim::SimRuntime, TunnelPoolContextHandle,
                                                   build_listener::OutboundDirection>;
template class selector::ExploratorySelector<korvalen_runtime::sim::SimRuntime, TunnelPoolContextHandle>;
template class zero_hop::ZeroHopInboundTunnel<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::tunnel::pool
