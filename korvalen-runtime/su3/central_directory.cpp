/*
 * Reads entry names straight from the bytes of a zip archive. It searches backwards for the end
 * record, takes the entry count and directory offset from it, then steps from header to header.
 * Each header and its variable part must end at or before the end record, otherwise the whole
 * result is absent.
 */
#include "korvalen-runtime/su3/central_directory.hpp"

namespace korvalen_runtime::su3 {
namespace {

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kMaxCommentSize = 0xffff;
constexpr std::size_t kDirectoryHeaderSize = 46;

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

std::optional<std::vector<std::string>> central_directory_names(std::span<const std::uint8_t> archive) {
  if (archive.size() < kEndRecordSize) return std::nullopt;
  // The end record is the last one whose comment reaches exactly to the end of the data.
  std::optional<std::size_t> end_record;
  // The comment length is a 16-bit field, which bounds the search: for 100000 bytes it goes no
  // lower than 34443.
  const std::size_t lowest = archive.size() > kEndRecordSize + kMaxCommentSize
                                 ? archive.size() - kEndRecordSize - kMaxCommentSize
                                 : 0;
  // The decrement happens in the condition, so the first position tried is size - 22 and position
  // 0 is still tested. The end record's fixed fields are in range at each one.
  for (std::size_t at = archive.size() - kEndRecordSize + 1; at-- > lowest;) {
    if (le32(archive, at) == 0x06054b50 && at + kEndRecordSize + le16(archive, at + 20) == archive.size()) {
      end_record = at;
      break;
    }
  }
  if (!end_record) return std::nullopt;
  const std::size_t count = le16(archive, *end_record + 10);
  const std::size_t offset = le32(archive, *end_record + 16);
  if (count == 0xffff || offset == 0xffffffff) return std::nullopt;  // zip64

  std::vector<std::string> names;
  names.reserve(count);
  std::size_t at = offset;
  for (std::size_t i = 0; i < count; ++i) {
    if (at > *end_record || *end_record - at < kDirectoryHeaderSize) return std::nullopt;
    if (le32(archive, at) != 0x02014b50) return std::nullopt;
    const std::size_t name_length = le16(archive, at + 28);
    const std::size_t rest = name_length + le16(archive, at + 30) + le16(archive, at + 32);
    // Name, extra field and comment follow the fixed 46 bytes. Comparing with the space left
    // avoids adding unchecked lengths to the offset.
    if (*end_record - at - kDirectoryHeaderSize < rest) return std::nullopt;
    const auto* name = archive.data() + at + kDirectoryHeaderSize;
    // Built from pointer and length, so a NUL does not end the name.
    names.emplace_back(reinterpret_cast<const char*>(name), name_length);
    at += kDirectoryHeaderSize + rest;
  }
  return names;
}

}  // namespace korvalen_runtime::su3
