#pragma once
// `Ssu2Socket<SimRuntime>` and its sessions for the SSU2 tests on the simulated runtime. Every member is
// instantiated once, in the korvalen_ssu2_instances library, instead of in each test source;
// include this header and link that library.

#include "korvalen-core/transport/ssu2/socket/socket.hpp"
#include "korvalen-core/transport/testing/sim_ssu2_session.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace korvalen_core::transport {

extern template class ssu2::Ssu2Socket<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::transport
