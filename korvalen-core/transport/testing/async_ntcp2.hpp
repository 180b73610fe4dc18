#pragma once
// `Ntcp2Transport<AsyncRuntime>` and its sessions for the NTCP2 tests over real sockets. Every
// member is instantiated once, in the korvalen_ntcp2_instances library, instead of in each test
// source; include this header and link that library.

#include "korvalen-core/transport/ntcp2/session/active.hpp"
#include "korvalen-core/transport/ntcp2/transport.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"

namespace korvalen_core::transport {

extern template class ntcp2::Ntcp2Transport<korvalen_runtime::runtime::AsyncRuntime>;
extern template class ntcp2::Ntcp2Session<korvalen_runtime::runtime::AsyncRuntime>;

}  // namespace korvalen_core::transport
