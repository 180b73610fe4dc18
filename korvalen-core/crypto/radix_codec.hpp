#pragma once
// What the base32 and base64 codecs share: the reverse table of an alphabet, and the loop that
// turns characters of `Bits` bits each back into bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvalen_core::crypto::detail {

inline constexpr std::uint8_t kNotInAlphabet = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

// For each byte its position in `alphabet`, or `kNotInAlphabet`.
constexpr DecodeTable build_decode_table(std::string_view alphabet) {
  DecodeTable table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

// Appends the bytes that the `len` characters at `text` stand for. False if a character is not
// in the alphabet or the bits left over at the end are not all zero.
template <unsigned Bits>
bool decode_bits(const DecodeTable& table, const std::uint8_t* text, std::size_t len, std::vector<std::uint8_t>& out) {
  std::uint32_t acc = 0;
  std::size_t bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint8_t value = table[text[i]];
    if (value == kNotInAlphabet) return false;
    acc = (acc << Bits) | value;
    bits += Bits;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return acc == 0;
}

}  // namespace korvalen_core::crypto::detail
