/*
 * Emits the tunnel classes the header declares extern; a template argument changed there must
 * change here, or tests may not link.
 */
#include "korvalen-core/tunnel/testing/sim_pool_tunnels.hpp"

namespace korvalen_core::tunnel::hop {

template class InboundTunnel<korvalen_runtime::sim::SimRuntime, pool::TunnelPoolContextHandle>;
template class PendingTunnel<korvalen_runtime::sim::SimRuntime, pool::TunnelPoolContextHandle>;
template class OutboundTunnel<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::tunnel::hop
