#pragma once
// `Ssu2Session<AsyncRuntime>` for the SSU2 tests over real sockets. Every member is instantiated once, in the
// korvalen_ssu2_instances library (async_ssu2.cpp), instead of in each test source; include this
// header and link that library.

#include "korvalen-core/transport/ssu2/session/active/session.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"

namespace korvalen_core::transport {

extern template class ssu2::Ssu2Session<korvalen_runtime::runtime::AsyncRuntime>;

}  // namespace korvalen_core::transport
