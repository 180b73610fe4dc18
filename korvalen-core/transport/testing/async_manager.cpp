/*
 * Holds the one AsyncRuntime instantiation behind the header's extern declarations of manager and
 * builder.
 */
#include "korvalen-core/transport/testing/async_manager.hpp"

namespace korvalen_core::transport {

template class TransportManager<korvalen_runtime::runtime::AsyncRuntime>;
template class TransportManagerBuilder<korvalen_runtime::runtime::AsyncRuntime>;

}  // namespace korvalen_core::transport
