#pragma once
// The program's router. It is instantiated once, in program_router.cpp; the sources that only
// hold or drive it (the run loop, main, tests on the real runtime) link it from there.

#include "korvalen-core/router/router.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"

namespace korvalen_core::router {

extern template class Router<korvalen_runtime::runtime::AsyncRuntime>;

}  // namespace korvalen_core::router

namespace korvalen_cli::startup {

using ProgramRouter = korvalen_core::router::Router<korvalen_runtime::runtime::AsyncRuntime>;

}  // namespace korvalen_cli::startup
