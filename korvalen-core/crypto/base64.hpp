#pragma once
// I2P base64: RFC 4648 base64 with "-" and "~" in place of "+" and "/", "=" padding, no line
// breaks, nothing ignored. Router and destination hashes, destinations and keys travel in it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen_core::crypto {

inline constexpr std::string_view kI2pBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";

// Length of the encoding of `byte_count` bytes, padding included.
constexpr std::size_t base64_encoded_len(std::size_t byte_count) noexcept { return (byte_count + 2) / 3 * 4; }

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Appends the encoding to `out`.
void base64_encode_into(std::span<const std::uint8_t> bytes, std::string& out);

// Nothing when the text is not valid I2P base64: a length that is not a multiple of 4, a symbol
// outside the alphabet, malformed or inner padding, or non-zero unused bits in the last symbol.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::optional<std::vector<std::uint8_t>> base64_decode(std::span<const std::uint8_t> text);

}  // namespace korvalen_core::crypto
