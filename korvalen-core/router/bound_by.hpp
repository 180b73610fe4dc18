#pragma once
// The parts of the router that bind sockets at creation, in the order they bind. A failed bind
// ends creation with the plain BindFailure, so creation also reports whose bind it was.

#include <cstdint>

namespace korvalen_core::router {

enum class BoundBy : std::uint8_t { Ntcp2, Ssu2, I2cp, Sam };

}  // namespace korvalen_core::router
