/*
 * Emits the code that the header's extern templates suppress in including sources, so each one
 * needs its match here.
 */
#include "korvalen-core/i2cp/testing/async_i2cp.hpp"

namespace korvalen_core::destination {

// Members whose definitions the header doesn't pull in are silently left out.
template class LocalDestination<korvalen_runtime::runtime::AsyncRuntime>;

}  // namespace korvalen_core::destination

namespace korvalen_core::i2cp {

template class I2cpServer<korvalen_runtime::runtime::AsyncRuntime>;
template class I2cpSession<korvalen_runtime::runtime::AsyncRuntime>;
template class PendingI2cpSession<korvalen_runtime::runtime::AsyncRuntime>;

}  // namespace korvalen_core::i2cp
