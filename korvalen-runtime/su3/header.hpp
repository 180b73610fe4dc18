#pragma once
// The fixed 40-byte SU3 header and the four variable parts that follow it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "korvalen-runtime/su3/kinds.hpp"

namespace korvalen_runtime::su3 {

inline constexpr std::size_t kHeaderSize = 40;

// Views into the parsed bundle; valid as long as its bytes are.
struct Su3Header {
  std::uint16_t signature_type = 0;
  FileKind file_kind = FileKind::Zip;
  ContentKind content_kind = ContentKind::Unknown;
  std::span<const std::uint8_t> version;
  std::span<const std::uint8_t> signer_id;
  std::span<const std::uint8_t> content;
  std::span<const std::uint8_t> signature;
  // Every byte from the start of the file to the end of the content.
  std::span<const std::uint8_t> signed_data;
};

// Nothing for a wrong magic, a refused signature, file or content type, or data ending before a
// declared part is complete. Bytes after the signature are ignored.
std::optional<Su3Header> parse_header(std::span<const std::uint8_t> bundle) noexcept;

}  // namespace korvalen_runtime::su3
