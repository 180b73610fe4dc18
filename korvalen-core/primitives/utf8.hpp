#pragma once
// UTF-8 validation that reports where and how the text went wrong.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace korvalen_core::primitives {

struct Utf8Error {
  std::size_t valid_up_to;              // bytes of valid text before the fault
  std::optional<std::size_t> error_len;  // length of the invalid sequence; none when cut off at the end

  std::string debug() const;
};

// Nothing when the bytes are valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace korvalen_core::primitives
