#pragma once
// Bytes from the operating system's secure random source, for padding and random fields that
// are not secrets. A failing source is a fatal internal error.

#include <cstdint>
#include <span>

namespace korvalen_core::primitives {

void fill_secure_random(std::span<std::uint8_t> out) noexcept;

}  // namespace korvalen_core::primitives
