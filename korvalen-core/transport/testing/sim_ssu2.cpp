/*
 * Holds the SimRuntime instantiations of the SSU2 socket and session that the headers declare
 * extern.
 */
#include "korvalen-core/transport/testing/sim_ssu2.hpp"

namespace korvalen_core::transport {

template class ssu2::Ssu2Socket<korvalen_runtime::sim::SimRuntime>;
template class ssu2::Ssu2Session<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::transport
