#pragma once
// The transit tunnel manager and its roles on the simulated runtime, for the tests of transit
// tunnels. Every member is instantiated once, in the korvalen_tunnel_transit_sim library,
// instead of in each test source; include this header and link that library.

#include "korvalen-core/tunnel/transit/inbound_gateway.hpp"
#include "korvalen-core/tunnel/transit/manager.hpp"
#include "korvalen-core/tunnel/transit/outbound_endpoint.hpp"
#include "korvalen-core/tunnel/transit/participant.hpp"
#include "korvalen-core/tunnel/transit/start.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace korvalen_core::tunnel::transit {

extern template class TransitTunnelManager<korvalen_runtime::sim::SimRuntime>;
extern template class TransitTunnelStart<korvalen_runtime::sim::SimRuntime>;
extern template class TransitInboundGateway<korvalen_runtime::sim::SimRuntime>;
extern template class TransitOutboundEndpoint<korvalen_runtime::sim::SimRuntime>;
extern template class TransitParticipant<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::tunnel::transit
