#pragma once
// Strict UTF-8 decoding of a byte string into text.

#include <cstdint>
#include <span>
#include <string>

#include "korvalen-core/error/result.hpp"

namespace korvalen_runtime::su3 {

// The bytes as text, or a description of the first invalid sequence.
korvalen_core::Result<std::string, std::string> decode_utf8(std::span<const std::uint8_t> bytes);

}  // namespace korvalen_runtime::su3
