/*
 * Encodes through a small bit accumulator that gives out 5 bits at a time, and decodes with the
 * shared bit decoder and a table built from the same alphabet.
 */
#include "korvalen-core/crypto/base32.hpp"

#include "korvalen-core/crypto/radix_codec.hpp"

namespace korvalen_core::crypto {

namespace {

constexpr detail::DecodeTable kDecode = detail::build_decode_table(kI2pBase32Alphabet);

}  // namespace

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(base32_encoded_len(bytes.size()));
  std::uint32_t acc = 0;
  std::size_t bits = 0;
  for (const std::uint8_t byte : bytes) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kI2pBase32Alphabet[(acc >> bits) & 0x1f]);
    }
    // Drops the bits already written; at most 4 remain, so acc stays within 12 bits after the next
    // byte.
    acc &= (1u << bits) - 1;
  }
  // For the single byte 0xff, 3 bits remain: 7 << 2 is 28, so the text is "74".
  if (bits > 0) out.push_back(kI2pBase32Alphabet[(acc << (5 - bits)) & 0x1f]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  const std::size_t rem = text.size() % 8;
  // These lengths would leave 5 or more bits unused: 3 symbols carry 15 bits, one byte and 7 over.
  if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  if (!detail::decode_bits<5>(kDecode, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace korvalen_core::crypto
