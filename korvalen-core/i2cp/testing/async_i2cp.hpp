#pragma once
// The I2CP server, its sessions and their local destinations on the production runtime, for the
// tests that run the server over real sockets. Every member is instantiated once, in the
// korvalen_i2cp_async library, instead of in each test source; include this header and link that
// library.

#include "korvalen-core/destination/local/destination_cloves.hpp"
#include "korvalen-core/destination/local/destination_loop.hpp"
#include "korvalen-core/destination/local/destination_send.hpp"
#include "korvalen-core/destination/local/local_destination.hpp"
#include "korvalen-core/i2cp/i2cp_server.hpp"
#include "korvalen-core/i2cp/pending.hpp"
#include "korvalen-core/i2cp/session.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"

namespace korvalen_core::destination {

extern template class LocalDestination<korvalen_runtime::runtime::AsyncRuntime>;

}  // namespace korvalen_core::destination

namespace korvalen_core::i2cp {

extern template class I2cpServer<korvalen_runtime::runtime::AsyncRuntime>;
extern template class I2cpSession<korvalen_runtime::runtime::AsyncRuntime>;
extern template class PendingI2cpSession<korvalen_runtime::runtime::AsyncRuntime>;

}  // namespace korvalen_core::i2cp
