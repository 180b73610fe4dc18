#pragma once
// `TransportManager<AsyncRuntime>` and its builder for the tests of the transport manager over real
// sockets. Every member is instantiated once, in the korvalen_transport_manager_instances library,
// instead of in each test source; include this header and link that library.

#include "korvalen-core/transport/transport_manager.hpp"
#include "korvalen-core/transport/transport_manager_builder.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"

namespace korvalen_core::transport {

extern template class TransportManager<korvalen_runtime::runtime::AsyncRuntime>;
extern template class TransportManagerBuilder<korvalen_runtime::runtime::AsyncRuntime>;

}  // namespace korvalen_core::transport
