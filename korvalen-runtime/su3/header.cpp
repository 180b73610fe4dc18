/*
 * Turns the start of an SU3 bundle into views without copying. The fixed fields, stored
 * big-endian, give the lengths; the version, signer id, content and signature are then cut off in
 * that order, each starting where the one before ended.
 */
#include "korvalen-runtime/su3/header.hpp"

#include <algorithm>
#include <string_view>

namespace korvalen_runtime::su3 {
namespace {

constexpr std::string_view kMagic = "I2Psu3";

std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint64_t read_u64(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | b[at + i];
  return value;
}

bool accepted_signature_type(std::uint16_t type) noexcept { return type <= 6 || type == 8; }

}  // namespace

std::optional<Su3Header> parse_header(std::span<const std::uint8_t> bundle) noexcept {
  // Covers every fixed-offset read below, the highest being byte 27.
  if (bundle.size() < kHeaderSize) return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), bundle.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return std::nullopt;
  }
  Su3Header header;
  header.signature_type = read_u16(bundle, 8);
  if (!accepted_signature_type(header.signature_type)) return std::nullopt;
  const std::uint64_t signature_length = read_u16(bundle, 10);
  const std::uint64_t version_length = bundle[13];
  const std::uint64_t signer_id_length = bundle[15];
  const std::uint64_t content_length = read_u64(bundle, 16);
  // Checked before the casts, so both enums hold only values that have a name.
  if (bundle[25] >= kFileKindCount || bundle[27] >= kContentKindCount) return std::nullopt;
  header.file_kind = static_cast<FileKind>(bundle[25]);
  header.content_kind = static_cast<ContentKind>(bundle[27]);

  std::size_t at = kHeaderSize;
  // Compared against what is left, so a huge declared length cannot overflow the offset.
  auto take = [&](std::uint64_t length, std::span<const std::uint8_t>& part) {
    // The offset never passes the end, so the subtraction cannot wrap. With 100 bytes and the
    // offset at 40, a length of 60 fits and 61 is refused.
    if (length > bundle.size() - at) return false;
    part = bundle.subspan(at, static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
    return true;
  };
  if (!take(version_length, header.version) || !take(signer_id_length, header.signer_id) ||
      !take(content_length, header.content)) {
    return std::nullopt;
  }
  // Taken before the signature is cut off, so it excludes it. A 16-byte version, 10-byte signer id
  // and 100-byte content give 40 + 126 = 166 signed bytes.
  header.signed_data = bundle.first(at);
  if (!take(signature_length, header.signature)) return std::nullopt;
  return header;
}

}  // namespace korvalen_runtime::su3
