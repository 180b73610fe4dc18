/*
 * Emits the compiled code for the extern templates of both streaming headers, the routing path
 * classes included. A class added to either extern list needs its definition here, or tests using
 * it fail to link.
 */
#include "korvalen-core/sam/testing/sim_streaming.hpp"

namespace korvalen_core::destination::routing_path {

template class RoutingPathHandle<korvalen_runtime::sim::SimRuntime>;
template class RoutingPathManager<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::destination::routing_path

namespace korvalen_core::sam::protocol::streaming {

template class ActiveStream<korvalen_runtime::sim::SimRuntime>;
template class StreamListener<korvalen_runtime::sim::SimRuntime>;
template class StreamManager<korvalen_runtime::sim::SimRuntime>;
template class StreamTask<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::sam::protocol::streaming
