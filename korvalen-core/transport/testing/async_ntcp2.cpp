/*
 * Holds the one AsyncRuntime instantiation behind the header's extern NTCP2 transport and session
 * declarations.
 */
#include "korvalen-core/transport/testing/async_ntcp2.hpp"

namespace korvalen_core::transport {

template class ntcp2::Ntcp2Transport<korvalen_runtime::runtime::AsyncRuntime>;
template class ntcp2::Ntcp2Session<korvalen_runtime::runtime::AsyncRuntime>;

}  // namespace korvalen_core::transport
