/*
 * Holds the one SimRuntime instantiation behind the header's extern declarations of manager and
 * builder.
 */
#include "korvalen-core/transport/testing/sim_manager.hpp"

namespace korvalen_core::transport {

template class TransportManager<korvalen_runtime::sim::SimRuntime>;
template class TransportManagerBuilder<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::transport
