/*
 * Compiles the router template's members here, matching the header's extern declaration.
 */
#include "korvalen-cli/startup/program_router.hpp"

namespace korvalen_core::router {

template class Router<korvalen_runtime::runtime::AsyncRuntime>;

}  // namespace korvalen_core::router
