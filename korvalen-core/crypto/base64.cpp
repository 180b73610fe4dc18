/*
 * Encodes three bytes at a time into four symbols, with a padded tail for one or two bytes left
 * over, and decodes by measuring the padding and passing the rest to the shared bit decoder. Both
 * public decoders end in one routine, which tells bad text (nothing) from empty text (an empty
 * vector).
 */
#include "korvalen-core/crypto/base64.hpp"

#include "korvalen-core/crypto/radix_codec.hpp"

namespace korvalen_core::crypto {

namespace {

// Built at compile time: the encoding needs no run-time initialisation and is shared read-only.
constexpr detail::DecodeTable kDecode = detail::build_decode_table(kI2pBase64Alphabet);

std::optional<std::vector<std::uint8_t>> decode(const std::uint8_t* text, std::size_t len) {
  if (len % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (len == 0) return out;

  std::size_t padding = 0;
  // The length is at least 4 here, so looking two characters back from the end stays inside the
  // text.
  if (text[len - 1] == '=') padding = text[len - 2] == '=' ? 2 : 1;
  // For "TWE=" this is 4 / 4 * 3 - 1, or 2 bytes.
  out.reserve(len / 4 * 3 - padding);

  const std::size_t data_len = len - padding;
  // Any "=" before the final padding is not in the alphabet. One padding character leaves 2 spare
  // bits, two leave 4; either way they must be zero.
  if (!detail::decode_bits<6>(kDecode, text, data_len, out)) return std::nullopt;
  return out;
}

}  // namespace

void base64_encode_into(std::span<const std::uint8_t> bytes, std::string& out) {
  // Counts what out already holds, because the encoding is appended to it.
  out.reserve(out.size() + base64_encoded_len(bytes.size()));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kI2pBase64Alphabet[(group >> 18) & 0x3f]);
    out.push_back(kI2pBase64Alphabet[(group >> 12) & 0x3f]);
    out.push_back(kI2pBase64Alphabet[(group >> 6) & 0x3f]);
    out.push_back(kI2pBase64Alphabet[group & 0x3f]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The byte takes the top 8 of 24 bits, so the second symbol has its last 2 bits and four
    // zeros: 0xff becomes "~w==".
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    out.push_back(kI2pBase64Alphabet[(group >> 18) & 0x3f]);
    out.push_back(kI2pBase64Alphabet[(group >> 12) & 0x3f]);
    out += "==";
  } else if (rest == 2) {
    // 16 bits fill three symbols with two zero bits at the end.
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kI2pBase64Alphabet[(group >> 18) & 0x3f]);
    out.push_back(kI2pBase64Alphabet[(group >> 12) & 0x3f]);
    out.push_back(kI2pBase64Alphabet[(group >> 6) & 0x3f]);
    out.push_back('=');
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_encode_into(bytes, out);
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  return decode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::span<const std::uint8_t> text) {
  return decode(text.data(), text.size());
}

}  // namespace korvalen_core::crypto
