#pragma once
// `SamSocket<SimRuntime>` for the SAM tests on the simulated runtime. Every member is
// instantiated once, in the korvalen_sam_sim library, instead of in each test source; include
// this header and link that library.

#include "korvalen-core/sam/socket/sam_socket.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace korvalen_core::sam::socket {

extern template class SamSocket<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::sam::socket
