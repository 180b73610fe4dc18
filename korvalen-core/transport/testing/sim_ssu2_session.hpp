#pragma once
// `Ssu2Session<SimRuntime>` for the SSU2 tests on the simulated runtime. Every member is instantiated once, in the
// korvalen_ssu2_instances library (sim_ssu2.cpp), instead of in each test source; include this
// header and link that library.

#include "korvalen-core/transport/ssu2/session/active/session.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace korvalen_core::transport {

extern template class ssu2::Ssu2Session<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::transport
