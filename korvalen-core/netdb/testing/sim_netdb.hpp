#pragma once
// `NetDb<SimRuntime>` for the tests that drive a network database on the simulated runtime.
// Every member is instantiated once, in the korvalen_netdb_sim library, instead of in each test
// source; include this header and link that library.

#include "korvalen-core/netdb/netdb.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace korvalen_core::netdb {

extern template class NetDb<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::netdb
