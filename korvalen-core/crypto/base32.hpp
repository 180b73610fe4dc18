#pragma once
// I2P base32: lower-case RFC 4648 base32 without padding, as in ".b32.i2p" host names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen_core::crypto {

inline constexpr std::string_view kI2pBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Length of the unpadded encoding of `byte_count` bytes.
constexpr std::size_t base32_encoded_len(std::size_t byte_count) noexcept { return (byte_count * 8 + 4) / 5; }

std::string base32_encode(std::span<const std::uint8_t> bytes);

// Nothing when the text is not valid I2P base32: an impossible length (remainder 1, 3 or 6
// modulo 8), a character outside the alphabet (upper case and "=" included), or non-zero
// unused bits in the last character.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

}  // namespace korvalen_core::crypto
