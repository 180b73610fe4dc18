#pragma once
// `TransportManager<SimRuntime>` and its builder for the tests of the transport manager on the
// simulated runtime. Every member is instantiated once, in the korvalen_transport_manager_instances
// library, instead of in each test source; include this header and link that library.

#include "korvalen-core/transport/transport_manager.hpp"
#include "korvalen-core/transport/transport_manager_builder.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace korvalen_core::transport {

extern template class TransportManager<korvalen_runtime::sim::SimRuntime>;
extern template class TransportManagerBuilder<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::transport
