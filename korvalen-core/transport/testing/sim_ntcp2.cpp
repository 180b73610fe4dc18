/*
 * Holds the one SimRuntime instantiation behind the header's extern NTCP2 transport and session
 * declarations.
 */
#include "korvalen-core/transport/testing/sim_ntcp2.hpp"

namespace korvalen_core::transport {

template class ntcp2::Ntcp2Transport<korvalen_runtime::sim::SimRuntime>;
template class ntcp2::Ntcp2Session<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::transport
