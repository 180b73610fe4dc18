/*
 * Emits the LocalDestination<SimRuntime> members that the header's extern template declaration
 * suppresses elsewhere.
 */
#include "korvalen-core/destination/testing/sim_local_destination.hpp"

namespace korvalen_core::destination {

template class LocalDestination<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::destination
