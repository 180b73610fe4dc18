/*
 * Maps the two type bytes of a header to enums and gives their names for log lines.
 */
#pragma once
// The file-type and content-type bytes of an SU3 header.

#include <cstdint>
#include <string_view>

namespace korvalen_runtime::su3 {

// The numbers are those in the file: parse_header casts the raw byte directly, so renumbering
// would change what a bundle means.
enum class FileKind : std::uint8_t { Zip = 0, Xml = 1, Html = 2, XmlGz = 3, TxtGz = 4, Dmg = 5, Exe = 6 };
enum class ContentKind : std::uint8_t {
  Unknown = 0,
  RouterUpdate = 1,
  PluginUpdate = 2,
  ReseedData = 3,
  NewsFeed = 4,
  BlocklistFeed = 5,
};

// Each count is one past the last value and serves as the upper bound in parse_header. A new kind
// must follow without a gap and raise its count, or it is refused.
inline constexpr std::uint8_t kFileKindCount = 7;
inline constexpr std::uint8_t kContentKindCount = 6;

constexpr std::string_view to_string(FileKind kind) noexcept {
  switch (kind) {
    case FileKind::Zip: return "Zip";
    case FileKind::Xml: return "Xml";
    case FileKind::Html: return "Html";
    case FileKind::XmlGz: return "XmlGz";
    case FileKind::TxtGz: return "TxtGz";
    case FileKind::Dmg: return "Dmg";
    case FileKind::Exe: return "Exe";
  }
  // Reached only for a value cast from outside the enumerators.
  return "?";
}

constexpr std::string_view to_string(ContentKind kind) noexcept {
  switch (kind) {
    case ContentKind::Unknown: return "Unknown";
    case ContentKind::RouterUpdate: return "RouterUpdate";
    case ContentKind::PluginUpdate: return "PluginUpdate";
    case ContentKind::ReseedData: return "ReseedData";
    case ContentKind::NewsFeed: return "NewsFeed";
    case ContentKind::BlocklistFeed: return "BlocklistFeed";
  }
  return "?";
}

}  // namespace korvalen_runtime::su3
