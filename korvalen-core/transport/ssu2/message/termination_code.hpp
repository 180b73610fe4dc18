#pragma once
// The one-byte SSU2 wire codes of termination reasons, both ways.

#include <cstdint>

#include "korvalen-core/error/termination_reason.hpp"

namespace korvalen_core::transport::ssu2 {

// 0 Unspecified ... 22 ReplacedByNewSession; 11 to 13 are handshake errors 1 to 3, 15 and 16
// invalid router infos; anything above 22 is Unspecified.
error::TerminationReason termination_reason_from_wire(std::uint8_t code) noexcept;

// The code that reads back as `reason`; reasons the wire cannot express are sent as 0.
std::uint8_t termination_wire_code(const error::TerminationReason& reason) noexcept;

}  // namespace korvalen_core::transport::ssu2
