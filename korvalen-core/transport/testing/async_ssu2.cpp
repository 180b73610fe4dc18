/*
 * Holds the AsyncRuntime instantiations of the SSU2 socket and session that the headers declare
 * extern.
 */
#include "korvalen-core/transport/testing/async_ssu2.hpp"

namespace korvalen_core::transport {

template class ssu2::Ssu2Socket<korvalen_runtime::runtime::AsyncRuntime>;
template class ssu2::Ssu2Session<korvalen_runtime::runtime::AsyncRuntime>;

}  // namespace korvalen_core::transport
