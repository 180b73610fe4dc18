#pragma once
// `Router<SimRuntime>` for tests and benchmarks that run whole simulated routers. The router and
// everything it starts are instantiated once, in the korvalen_router_sim library, instead of in
// every source that builds such routers; include this header instead of router.hpp there and
// link korvalen_router_sim.

#include "korvalen-core/router/router.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace korvalen_core::router {

extern template class Router<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::router
