#pragma once
// Test-only: writes zip archives byte by byte, including ones no well-behaved tool would make
// (NUL in names, climbing paths, symbolic links, lying sizes).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvalen_runtime::su3::testing {

struct ZipMember {
  ZipMember(std::string name_, std::vector<std::uint8_t> data_, bool deflate_ = true,
            std::optional<std::uint32_t> unix_mode_ = std::nullopt, std::optional<std::uint32_t> crc_ = std::nullopt)
      : name(std::move(name_)), data(std::move(data_)), deflate(deflate_), unix_mode(unix_mode_), crc(crc_) {}

  std::string name;  // may hold any bytes
  std::vector<std::uint8_t> data;
  bool deflate = true;
  // Unix mode (type and permission bits) put in the external attributes.
  std::optional<std::uint32_t> unix_mode;
  // Stored checksum override, to damage an entry.
  std::optional<std::uint32_t> crc;
};

std::vector<std::uint8_t> write_zip(const std::vector<ZipMember>& members);

}  // namespace korvalen_runtime::su3::testing
