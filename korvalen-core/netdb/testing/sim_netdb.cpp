/*
 * Holds the one explicit instantiation that the header's extern template refers to.
 */
#include "korvalen-core/netdb/testing/sim_netdb.hpp"

namespace korvalen_core::netdb {

template class NetDb<korvalen_runtime::sim::SimRuntime>;

}  // namespace korvalen_core::netdb
