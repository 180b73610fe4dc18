#pragma once
// The streaming protocol's streams on the simulated runtime, with the routing paths they send
// through, for the tests of SAM streams. Every member is instantiated once, in the
// korvalen_sam_sim library (sim_streaming.cpp), instead of in each test source; include this
// header and link that library.

#include "korvalen-core/destination/routing_path/handle.hpp"
#include "korvalen-core/destination/routing_path/manager.hpp"
#include "korvalen-core/sam/protocol/streaming/stream/active.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace korvalen_core::destination::routing_path {

extern template class RoutingPathHandle<korvalen_runtime::sim::SimRuntime>;
extern template class RoutingPathManager<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::destination::routing_path

namespace korvalen_core::sam::protocol::streaming {

extern template class ActiveStream<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::sam::protocol::streaming
