/*
 * Emits the one compiled copy of SamSocket on the simulated runtime.
 */
#include "korvalen-core/sam/testing/sim_socket.hpp"

namespace korvalen_core::sam::socket {

template class SamSocket<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::sam::socket
