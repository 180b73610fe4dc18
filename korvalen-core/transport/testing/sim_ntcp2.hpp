#pragma once
// `Ntcp2Transport<SimRuntime>` and its sessions for the NTCP2 tests on the simulated runtime. Every
// member is instantiated once, in the korvalen_ntcp2_instances library, instead of in each test
// source; include this header and link that library.

#include "korvalen-core/transport/ntcp2/session/active.hpp"
#include "korvalen-core/transport/ntcp2/transport.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace korvalen_core::transport {

extern template class ntcp2::Ntcp2Transport<korvalen_runtime::sim::SimRuntime>;
extern template class ntcp2::Ntcp2Session<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::transport
