/*
 * Supplies the definitions behind the header's extern list for transit tunnels; a class added to
 * that list needs a line here too, or tests using it may not link.
 */
#include "korvalen-core/tunnel/testing/sim_transit.hpp"

namespace korvalen_core::tunnel::transit {

template class TransitTunnelManager<korvalen_runtime::sim::SimRuntime>;
template class TransitTunnelStart<korvalen_runtime::sim::SimRuntime>;
template class TransitInboundGateway<korvalen_runtime::sim::SimRuntime>;
template class TransitOutboundEndpoint<korvalen_runtime::sim::SimRuntime>;
template class TransitParticipant<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::tunnel::transit
