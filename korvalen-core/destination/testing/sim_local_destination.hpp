#pragma once
// `LocalDestination<SimRuntime>` for the tests that drive local destinations on the simulated
// runtime. Every member is instantiated once, in the korvalen_destination_local_sim library,
// instead of in each test source; include this header and link that library.

#include "korvalen-core/destination/local/destination_cloves.hpp"
#include "korvalen-core/destination/local/destination_loop.hpp"
#include "korvalen-core/destination/local/destination_send.hpp"
#include "korvalen-core/destination/local/local_destination.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace korvalen_core::destination {

extern template class LocalDestination<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::destination
