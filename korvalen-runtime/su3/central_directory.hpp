#pragma once
// The raw entry names of a zip archive's central directory, byte for byte. The zip library hands
// names out as C strings, which cannot show an embedded NUL; these can.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvalen_runtime::su3 {

// Names in central-directory order; nothing when the archive has no plain (non-zip64) end
// record or the directory runs out of bounds.
std::optional<std::vector<std::string>> central_directory_names(std::span<const std::uint8_t> archive);

}  // namespace korvalen_runtime::su3
