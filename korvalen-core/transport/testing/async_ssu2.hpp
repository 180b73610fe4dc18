#pragma once
// `Ssu2Socket<AsyncRuntime>` and its sessions for the SSU2 tests over real sockets. Every member is
// instantiated once, in the korvalen_ssu2_instances library, instead of in each test source;
// include this header and link that library.

#include "korvalen-core/transport/ssu2/socket/socket.hpp"
#include "korvalen-core/transport/testing/async_ssu2_session.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"

namespace korvalen_core::transport {

extern template class ssu2::Ssu2Socket<korvalen_runtime::runtime::AsyncRuntime>;

}  // namespace korvalen_core::transport
