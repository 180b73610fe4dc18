/*
 * Compiles the simulated router once, matching its header's extern template declaration.
 */
#include "korvalen-core/router/testing/sim_router.hpp"

namespace korvalen_core::router {

template class Router<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::router
