#pragma once
// The NTCP2 termination codes a peer may send, mapped onto the transports' reasons.

#include <cstdint>

#include "korvalen-core/error/termination_reason.hpp"

namespace korvalen_core::transport::ntcp2 {

error::TerminationReason termination_reason_from_code(std::uint8_t code) noexcept;

}  // namespace korvalen_core::transport::ntcp2
